// The menu-bar form of the icon on macOS: a template image whose alpha alone
// draws the icon's light drawing, without its tile.
#include "tray/icon_image.h"

#include <gtest/gtest.h>
#include <QImage>

#include <iterator>

namespace orvelle {
namespace {

struct PixelCase {
    const char* name;
    QRgb source;
    int alpha_min;
    int alpha_max;
};

TEST(MenuBarTemplate, KeepsTheLightDrawingAndDropsTheTile) {
    const PixelCase cases[] = {
        {"white drawing", qRgba(255, 255, 255, 255), 255, 255},
        {"tile, top colour", qRgba(0x3b, 0x5b, 0xdb, 255), 0, 0},
        {"tile, bottom colour", qRgba(0x10, 0x98, 0xad, 255), 0, 0},
        {"transparent corner", qRgba(255, 255, 255, 0), 0, 0},
        {"half-transparent white", qRgba(255, 255, 255, 128), 120, 136},
        {"smoothed edge, white over blue", qRgba(0xb0, 0xc0, 0xf0, 255), 60, 200},
    };
    QImage icon(static_cast<int>(std::size(cases)), 1, QImage::Format_ARGB32);
    for (int x = 0; x < icon.width(); ++x) {
        icon.setPixel(x, 0, cases[x].source);
    }
    const QImage result = menu_bar_template(icon);
    ASSERT_EQ(result.size(), icon.size());
    for (int x = 0; x < icon.width(); ++x) {
        const QRgb pixel = result.pixel(x, 0);
        EXPECT_GE(qAlpha(pixel), cases[x].alpha_min) << cases[x].name;
        EXPECT_LE(qAlpha(pixel), cases[x].alpha_max) << cases[x].name;
        if (qAlpha(pixel) > 0) {
            EXPECT_EQ(qRed(pixel) | qGreen(pixel) | qBlue(pixel), 0)
                << cases[x].name << ": a template is black";
        }
    }
}

// The shipped icon: its drawing survives as a shape of its own, neither lost
// nor filled in as a solid square.
TEST(MenuBarTemplate, OfTheShippedIconIsItsDrawingAlone) {
    const QImage icon(QStringLiteral(ORVELLE_SOURCE_DIR "/resources/11.png"));
    ASSERT_FALSE(icon.isNull());
    const QImage result = menu_bar_template(icon);
    int opaque = 0;
    int clear = 0;
    for (int y = 0; y < result.height(); ++y) {
        for (int x = 0; x < result.width(); ++x) {
            const int alpha = qAlpha(result.pixel(x, y));
            opaque += alpha >= 200 ? 1 : 0;
            clear += alpha == 0 ? 1 : 0;
        }
    }
    const int all = result.width() * result.height();
    EXPECT_GT(opaque, all / 20) << "the drawing is lost";
    EXPECT_GT(clear, all / 2) << "the tile is kept";
    EXPECT_EQ(qAlpha(result.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(result.pixel(result.width() / 2, result.height() / 2)), 0)
        << "the lens is hollow";
}

}  // namespace
}  // namespace orvelle
