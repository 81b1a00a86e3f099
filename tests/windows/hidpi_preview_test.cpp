// The preview on a screen with two device pixels per logical pixel (this
// program runs with QT_SCALE_FACTOR=2): still 200 x 200 logical pixels, but
// drawn from 400 x 400 real ones instead of a blown-up 200 x 200 bitmap.
#include "windows/analysis_window.h"
#include "windows/window_fixture.h"

#include <QLabel>
#include <QTest>

namespace orvelle {
namespace {

using namespace test;

class HiDpiPreview : public WindowTest {};

TEST_F(HiDpiPreview, UsesEveryDevicePixel) {
    write_prompts({QStringLiteral("一")});
    QWidget* window = show_analysis_confirmation(nullptr, quarters_image(600, 300));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_EQ(window->devicePixelRatio(), 2.0) << "the test needs QT_SCALE_FACTOR=2";

    auto* preview = window->findChild<QLabel*>(QStringLiteral("preview"));
    EXPECT_EQ(preview->size(), QSize(200, 200));
    const QPixmap pixmap = preview->pixmap();
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(400, 400));
    EXPECT_EQ(pixmap.deviceIndependentSize(), QSizeF(200, 200));
}

}  // namespace
}  // namespace orvelle
