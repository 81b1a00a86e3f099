#include "image/image_hash.h"

#include <gtest/gtest.h>

namespace orvelle {
namespace {

QImage filled(int width, int height, QImage::Format format, QRgb colour) {
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

TEST(HashImagePixels, EqualPixelsHashEqualWhateverTheShape) {
    // 6 pixels of one colour as 2×3 and 3×2: the same pixel bytes.
    EXPECT_EQ(hash_image_pixels(filled(2, 3, QImage::Format_RGB32, 0xff102030)),
              hash_image_pixels(filled(3, 2, QImage::Format_RGB32, 0xff102030)));
}

TEST(HashImagePixels, OneDifferentPixelChangesTheHash) {
    QImage a = filled(64, 64, QImage::Format_RGB32, 0xffffffff);
    QImage b = a.copy();
    b.setPixel(63, 63, 0xfffffffe);
    EXPECT_NE(hash_image_pixels(a), hash_image_pixels(b));
}

TEST(HashImagePixels, RowPaddingDoesNotEnter) {
    // RGB888 rows of width 3 are 9 bytes, padded to 12: garbage in the padding
    // must not change the hash.
    QImage a = filled(3, 4, QImage::Format_RGB888, 0xff336699);
    QImage b = a.copy();
    ASSERT_GT(b.bytesPerLine(), 9);
    for (int y = 0; y < b.height(); ++y) {
        b.scanLine(y)[b.bytesPerLine() - 1] = static_cast<uchar>(0xAB + y);
    }
    EXPECT_EQ(hash_image_pixels(a), hash_image_pixels(b));
    // and rows are hashed back to back: the same bytes as one 12×1 row
    EXPECT_EQ(hash_image_pixels(a),
              hash_image_pixels(filled(12, 1, QImage::Format_RGB888, 0xff336699)));
}

}  // namespace
}  // namespace orvelle
