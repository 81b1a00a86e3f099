#pragma once

#include <QImage>
#include <cstdint>

namespace orvelle {

// XXH3-64 of the image's pixel data, row by row without the padding at the
// end of each row. Width, height and format do not enter the hash, so equal
// pixel bytes in different shapes hash equal.
std::uint64_t hash_image_pixels(const QImage& image);

}  // namespace orvelle
