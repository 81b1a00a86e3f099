// The PNG the service receives: every pixel kept, and no alpha channel for an
// image that has no transparent pixel. Qt's own writer is the reference: both
// outputs are decoded and compared pixel by pixel. zlib, an inflater that
// libdeflate shares no code with, reads the image data back whole: libpng
// stops once it has every row and would not notice a broken stream end or
// checksum.
#include "image/png_encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvelle {
namespace {

// PNG colour types (IHDR byte 25).
constexpr int kGray = 0;
constexpr int kRgb = 2;
constexpr int kRgba = 6;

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
    QImage image(19, 7, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            image.setPixel(x, y, qRgb(x * 13, y * 36, 200 - x * 5));
        }
    }
    if (one_transparent_pixel) image.setPixel(3, 2, qRgba(0, 0, 0, 0));
    return image.convertToFormat(format);
}

class EncodePng : public testing::TestWithParam<PngCase> {};

TEST_P(EncodePng, KeepsEveryPixelAndDropsAnUnusedAlphaChannel) {
    const PngCase& c = GetParam();
    const QImage image = picture(c.format, c.one_transparent_pixel);
    ASSERT_EQ(image.format(), c.format);

    const QByteArray png = encode_png(image);

    ASSERT_GT(png.size(), 26);
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    ASSERT_EQ(png.mid(12, 4), QByteArray("IHDR"));
    EXPECT_EQ(static_cast<unsigned char>(png[25]), c.colour_type);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), c.bit_depth);
    const QImage decoded = QImage::fromData(png, "PNG");
    EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32),
              image.convertToFormat(QImage::Format_ARGB32));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EncodePng,
    testing::Values(
        PngCase{"rgb32_from_the_clipboard", QImage::Format_RGB32, false, kRgb, 8},
        PngCase{"opaque_argb32", QImage::Format_ARGB32, false, kRgb, 8},
        PngCase{"opaque_premultiplied", QImage::Format_ARGB32_Premultiplied, false, kRgb, 8},
        PngCase{"opaque_rgba8888", QImage::Format_RGBA8888, false, kRgb, 8},
        PngCase{"rgbx8888", QImage::Format_RGBX8888, false, kRgb, 8},
        PngCase{"rgb888", QImage::Format_RGB888, false, kRgb, 8},
        PngCase{"opaque_rgba64", QImage::Format_RGBA64, false, kRgb, 16},
        PngCase{"transparent_argb32", QImage::Format_ARGB32, true, kRgba, 8},
        PngCase{"transparent_premultiplied", QImage::Format_ARGB32_Premultiplied, true, kRgba, 8},
        PngCase{"transparent_rgba8888", QImage::Format_RGBA8888, true, kRgba, 8},
        PngCase{"transparent_rgba8888_premultiplied", QImage::Format_RGBA8888_Premultiplied, true,
                kRgba, 8},
        PngCase{"grayscale", QImage::Format_Grayscale8, false, kGray, 8}),
    [](const auto& info) { return info.param.name; });

TEST(EncodePng, GivesNothingForANullImage) { EXPECT_TRUE(encode_png(QImage()).isEmpty()); }

// Images that take the fast writer's corners: rows whose length is no
// multiple of 4 bytes (padded scan lines), a single pixel, rows too long to
// share a piece (each piece then one row, its predecessor in another piece),
// noise that libdeflate leaves uncompressed, transparency, and real
// screenshots of several pieces each.
struct LosslessCase {
    const char* name;
    std::function<QImage()> make;
};

void PrintTo(const LosslessCase& c, std::ostream* os) { *os << c.name; }

QImage noise(int width, int height, QImage::Format format, bool transparent) {
    QImage image(width, height, QImage::Format_ARGB32);
    std::mt19937 random(unsigned(width * 31 + height));
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::uint32_t bits = random();
            line[x] = transparent ? bits : (bits | 0xff000000u);
        }
    }
    return image.convertToFormat(format);
}

QImage gradient(int width, int height, QImage::Format format) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = qRgb(x % 256, (x / 256 + y * 7) % 256, y % 256);
    }
    return image.convertToFormat(format);
}

QImage screenshot(const char* name) {
    // As the clipboard hands it over: RGB32 on X11.
    return QImage(QStringLiteral(ORVELLE_SCREENS_DIR "/") + QLatin1String(name))
        .convertToFormat(QImage::Format_RGB32);
}

QByteArray qt_png(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return png;
}

// Where two decoded images first differ, for a failure message.
std::string first_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return "sizes differ";
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    }
    return "none";
}

// The image data of a PNG: its IDAT chunks' contents, joined, and the size
// the rows take once inflated (a filter byte each, from IHDR's figures);
// nothing for a PNG whose chunks do not add up.
struct ImageData {
    QByteArray stream;
    std::size_t inflated_size;
};

std::optional<ImageData> image_data(const QByteArray& png) {
    const auto be32 = [&](qsizetype at) {
        return qFromBigEndian<std::uint32_t>(png.constData() + at);
    };
    ImageData data{{}, 0};
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = be32(at);
        const QByteArray type = png.mid(at + 4, 4);
        if (at + 12 + length > png.size()) return std::nullopt;
        if (type == "IHDR") {
            const std::size_t width = be32(at + 8);
            const std::size_t height = be32(at + 12);
            const int depth = static_cast<unsigned char>(png[at + 16]);
            const int colour_type = static_cast<unsigned char>(png[at + 17]);
            const int channels = colour_type == 2   ? 3
                                 : colour_type == 4 ? 2
                                 : colour_type == 6 ? 4
                                                    : 1;
            data.inflated_size = height * ((width * channels * depth + 7) / 8 + 1);
        } else if (type == "IDAT") {
            data.stream.append(png.mid(at + 8, length));
        } else if (type == "IEND") {
            return data;
        }
        at += 12 + length;
    }
    return std::nullopt;
}

// Whether zlib inflates the whole stream, checksum and end included, to
// exactly `size` bytes with nothing left over.
bool zlib_inflates_to(const QByteArray& stream, std::size_t size) {
    std::vector<std::uint8_t> out(size + 1);  // room for one byte too many, to catch it
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0 && z.total_out == size;
    inflateEnd(&z);
    return whole;
}

class EncodePngLossless : public testing::TestWithParam<LosslessCase> {};

TEST_P(EncodePngLossless, DecodesToTheSamePixelsAsQtsWriter) {
    const QImage image = GetParam().make();
    ASSERT_FALSE(image.isNull());

    const QByteArray png = encode_png(image);
    const std::optional<ImageData> data = image_data(png);
    ASSERT_TRUE(data.has_value()) << "chunks do not add up";
    EXPECT_TRUE(zlib_inflates_to(data->stream, data->inflated_size))
        << "zlib rejects the image data";

    const QImage ours = QImage::fromData(png, "PNG");
    const QImage reference = QImage::fromData(qt_png(image), "PNG");

    ASSERT_FALSE(ours.isNull()) << "Qt cannot decode our PNG";
    ASSERT_FALSE(reference.isNull());
    const QImage ours_argb = ours.convertToFormat(QImage::Format_ARGB32);
    const QImage reference_argb = reference.convertToFormat(QImage::Format_ARGB32);
    EXPECT_TRUE(ours_argb == reference_argb)
        << "first difference: " << first_difference(ours_argb, reference_argb);
}

INSTANTIATE_TEST_SUITE_P(
    Images, EncodePngLossless,
    testing::Values(
        LosslessCase{"screen_1080", [] { return screenshot("screen-1080-a.png"); }},
        LosslessCase{"screen_1440", [] { return screenshot("screen-1440-a.png"); }},
        LosslessCase{"screen_4k", [] { return screenshot("screen-4k-a.png"); }},
        LosslessCase{"one_pixel", [] { return gradient(1, 1, QImage::Format_RGB32); }},
        LosslessCase{"one_transparent_pixel",
                     [] { return noise(1, 1, QImage::Format_ARGB32, true); }},
        LosslessCase{"one_column", [] { return gradient(1, 301, QImage::Format_RGB32); }},
        LosslessCase{"odd_width_rgb888", [] { return gradient(333, 41, QImage::Format_RGB888); }},
        LosslessCase{"odd_width_rgbx8888",
                     [] { return gradient(101, 9, QImage::Format_RGBX8888); }},
        LosslessCase{"rows_longer_than_a_piece",
                     [] { return gradient(700'001, 3, QImage::Format_RGB32); }},
        LosslessCase{"noise_over_several_pieces",
                     [] { return noise(1025, 1000, QImage::Format_RGB32, false); }},
        LosslessCase{"transparent_noise",
                     [] { return noise(257, 263, QImage::Format_ARGB32, true); }},
        LosslessCase{"transparent_premultiplied",
                     [] { return noise(129, 33, QImage::Format_ARGB32_Premultiplied, true); }},
        LosslessCase{"transparent_rgba8888_premultiplied",
                     [] { return noise(99, 17, QImage::Format_RGBA8888_Premultiplied, true); }},
        LosslessCase{"grayscale", [] { return gradient(77, 13, QImage::Format_Grayscale8); }},
        LosslessCase{"paletted",
                     [] {
                         return gradient(64, 5, QImage::Format_RGB32)
                             .convertToFormat(QImage::Format_Indexed8);
                     }},
        LosslessCase{
            "mono",
            [] {
                return gradient(37, 3, QImage::Format_RGB32).convertToFormat(QImage::Format_Mono);
            }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle
