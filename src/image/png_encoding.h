#pragma once

#include <QByteArray>
#include <QImage>

namespace orvelle {

// Empty for a null image. An image without a transparent pixel is written as
// RGB whatever its format: a quarter fewer bytes, the same picture. Deeper
// formats keep 16 bits per channel.
QByteArray encode_png(const QImage& image);

// For benchmarks: libdeflate's level (0–12) and the most threads to use.
QByteArray encode_png(const QImage& image, int deflate_level, int max_threads);

}  // namespace orvelle
