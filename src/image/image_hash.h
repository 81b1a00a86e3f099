#pragma once

#include <QImage>
#include <cstdint>

namespace orvelle {

// Row padding is skipped. Width, height and format do not enter the hash, so
// equal pixel bytes in different shapes hash equal.
std::uint64_t hash_image_pixels(const QImage& image);

}  // namespace orvelle
