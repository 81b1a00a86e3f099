/*
 * Hashes a QImage's pixel bytes with XXH3: the whole buffer in one call when rows carry no
 * padding, otherwise each row's used bytes through a streaming state.
 */
#include "image/image_hash.h"

#include <xxhash.h>

#include <memory>

namespace orvelle {

std::uint64_t hash_image_pixels(const QImage& image) {
    // Used bytes per row, rounded up to whole bytes: width 3 at depth 1 gives (3 + 7) / 8 = 1.
    const qsizetype row_bytes = (static_cast<qsizetype>(image.width()) * image.depth() + 7) / 8;
    if (row_bytes == image.bytesPerLine()) {
        return XXH3_64bits(image.constBits(), static_cast<size_t>(image.sizeInBytes()));
    }
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                   &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    for (int y = 0; y < image.height(); ++y) {
        XXH3_64bits_update(state.get(), image.constScanLine(y), static_cast<size_t>(row_bytes));
    }
    return XXH3_64bits_digest(state.get());
}

}  // namespace orvelle
