#pragma once

#include <QByteArray>
#include <QImage>

namespace orvelle {

// The whole image, at full size, as PNG bytes; empty when it cannot be
// encoded (a null image). An image without any transparent pixel is written
// as RGB even when its format has an alpha channel: a quarter fewer bytes to
// compress and send, and the same picture. Formats with more than 8 bits per
// channel keep 16 bits per channel.
QByteArray encode_png(const QImage& image);

// The same with the fast writer's settings chosen by the caller: the deflate
// level (0–12, libdeflate's scale) and the most threads to use. For
// benchmarks; encode_png(image) uses the settings measured best.
QByteArray encode_png(const QImage& image, int deflate_level, int max_threads);

}  // namespace orvelle
