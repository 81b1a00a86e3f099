// The PNG chosen for the service: the clipboard's own bytes, unchanged, when
// they show the image within the service's limits and are not written at
// zlib's fastest setting; otherwise the image encoded (and scaled if it must
// be). Own PNGs are written by Qt's writer (libpng and zlib) at the levels
// screenshot tools use.
#include "image/image_limits.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <functional>
#include <random>

namespace orvelle {
namespace {

QImage picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb(x * 7 % 256, y * 11 % 256, (x ^ y) % 256));
        }
    }
    return image;
}

// Qt's writer: quality 100 stores (zlib level 0), 80 is level 1, 50 level
// 4, and -1 zlib's default, level 6.
QByteArray written(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

QImage decoded(const QByteArray& png) {
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
}

struct OwnCase {
    const char* name;
    std::function<QByteArray(const QImage&)> own;  // the clipboard's bytes for the image
    bool sent_as_they_are;
};

void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.name; }

class ServicePngFrom : public testing::TestWithParam<OwnCase> {};

TEST_P(ServicePngFrom, SendsTheOwnBytesOnlyWhenTheyAreFitElseEncodesThePixels) {
    const QImage image = picture(97, 61);
    const QByteArray own = GetParam().own(image);
    const ServicePng png = service_png(image, own);
    ASSERT_FALSE(png.png.isEmpty());
    EXPECT_EQ(png.own, GetParam().sent_as_they_are);
    if (GetParam().sent_as_they_are) {
        EXPECT_EQ(png.png, own) << "byte for byte";
    } else {
        EXPECT_NE(png.png, own);
        EXPECT_TRUE(png.png.startsWith("\x89PNG\r\n\x1a\n"));
    }
    EXPECT_EQ(decoded(png.png), image);
    EXPECT_EQ(png.original, image.size());
    EXPECT_EQ(png.sent, image.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServicePngFrom,
    testing::Values(
        OwnCase{"ZlibDefault", [](const QImage& i) { return written(i, "png"); }, true},
        OwnCase{"ZlibLevel4", [](const QImage& i) { return written(i, "png", 50); }, true},
        OwnCase{"ZlibFastest", [](const QImage& i) { return written(i, "png", 80); }, false},
        OwnCase{"Stored", [](const QImage& i) { return written(i, "png", 100); }, false},
        OwnCase{"BitmapOnly", [](const QImage&) { return QByteArray(); }, false},
        OwnCase{"NotAPng", [](const QImage& i) { return written(i, "bmp"); }, false},
        // A PNG whose header gives another size is not this image's.
        OwnCase{"OtherSize", [](const QImage& i) { return written(i.copy(0, 0, 96, 61), "png"); },
                false},
        // Cut before its image data.
        OwnCase{"NoImageData", [](const QImage& i) { return written(i, "png").left(33); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Over a limit, the own bytes are not sent: the image is scaled as when there
// are none.
TEST(ServicePngOverTheLimits, ScalesTheImageAsWithoutOwnBytes) {
    struct Case {
        const char* name;
        QImage image;
    };
    // Noise does not compress: 1400 x 1400 is over 5.8 MB as PNG.
    QImage noise(1400, 1400, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x) line[x] = 0xff000000u | (random() & 0xffffffu);
    }
    for (const Case& c :
         {Case{"too wide", picture(kMaxImageSide + 1, 4)}, Case{"too many bytes", noise}}) {
        SCOPED_TRACE(c.name);
        const QByteArray own = written(c.image, "png");
        EXPECT_FALSE(own_png_is_sendable(own, c.image.size()));
        const ServicePng png = service_png(c.image, own);
        EXPECT_FALSE(png.own);
        ASSERT_FALSE(png.png.isEmpty());
        EXPECT_LE(png.png.size(), kMaxImageBytes);
        EXPECT_LE(std::max(png.sent.width(), png.sent.height()), kMaxImageSide);
        EXPECT_LT(png.sent.width(), c.image.width());
        EXPECT_EQ(decoded(png.png).size(), png.sent);
        EXPECT_EQ(png.original, c.image.size());
    }
}

}  // namespace
}  // namespace orvelle
