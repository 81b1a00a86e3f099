// The PNG the service receives: every pixel kept, and no alpha channel for an
// image that has no transparent pixel.
#include "vision/png_encoding.h"

#include <gtest/gtest.h>
#include <QImage>

namespace orvelle {
namespace {

// PNG colour types (IHDR byte 25).
constexpr int kRgb = 2;
constexpr int kRgba = 6;

// One input format, whether it has a transparent pixel, and the colour type and bit depth expected
// in the PNG header.
struct PngCase {
    const char* name;
    QImage::Format format;
    bool one_transparent_pixel;
    int colour_type;
    int bit_depth;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

QImage picture(QImage::Format format, bool one_transparent_pixel) {
    // Pixels are set in ARGB32 and converted only at the end, so every format starts from the same
    // colours. Channel values stay in 0..255: at most x=18 and y=6 give 234, 216 and 110.
    QImage image(19, 7, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, qRgb(x * 13, y * 36, 200 - x * 5));
        }
    }
    // A single fully transparent pixel, which is enough to require an alpha channel in the PNG.
    if (one_transparent_pixel) image.setPixel(3, 2, qRgba(0, 0, 0, 0));
    return image.convertToFormat(format);
}

class EncodePng : public testing::TestWithParam<PngCase> {};

TEST_P(EncodePng, KeepsEveryPixelAndDropsAnUnusedAlphaChannel) {
    const PngCase& c = GetParam();
    const QImage image = picture(c.format, c.one_transparent_pixel);
    ASSERT_EQ(image.format(), c.format);

    const QByteArray png = encode_png(image);

    // The PNG must be longer than 26 bytes so that bytes 24 and 25 exist. The 8-byte signature and
    // the 4-byte chunk length put the IHDR type at bytes 12..15, the bit depth at byte 24 and the
    // colour type at byte 25.
    ASSERT_GT(png.size(), 26);
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    ASSERT_EQ(png.mid(12, 4), QByteArray("IHDR"));
    EXPECT_EQ(static_cast<unsigned char>(png[25]), c.colour_type);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), c.bit_depth);
    const QImage decoded = QImage::fromData(png, "PNG");
    // Both sides are converted to ARGB32, so the comparison checks pixel values whatever formats
    // the encoder and decoder chose.
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32),
              image.convertToFormat(QImage::Format_ARGB32));
}

// RGBA64 is expected to keep its 16-bit depth; every opaque case must come out as plain RGB.
INSTANTIATE_TEST_SUITE_P(
    Formats, EncodePng,
    testing::Values(PngCase{"rgb32_from_the_clipboard", QImage::Format_RGB32, false, kRgb, 8},
                    PngCase{"opaque_argb32", QImage::Format_ARGB32, false, kRgb, 8},
                    PngCase{"opaque_premultiplied", QImage::Format_ARGB32_Premultiplied, false,
                            kRgb, 8},
                    PngCase{"opaque_rgba8888", QImage::Format_RGBA8888, false, kRgb, 8},
                    PngCase{"opaque_rgba64", QImage::Format_RGBA64, false, kRgb, 16},
                    PngCase{"transparent_argb32", QImage::Format_ARGB32, true, kRgba, 8},
                    PngCase{"transparent_rgba8888", QImage::Format_RGBA8888, true, kRgba, 8}),
    [](const auto& info) { return info.param.name; });

// A null image encodes to an empty array.
TEST(EncodePng, GivesNothingForANullImage) { EXPECT_TRUE(encode_png(QImage()).isEmpty()); }

}  // namespace
}  // namespace orvelle
