// The generic platform reads the clipboard at every check, and takes the
// toolkit's decoded image when no image file is offered, as on a system
// whose clipboard hands images over only that way.
#include "capture/clipboard_watcher.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "support/watcher_checks.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QWidget>

namespace orvelle {
namespace {

using namespace test;

// Offers the image only as the toolkit's own image type, no encoded bytes.
void offer_decoded_image(const QImage& image) {
    auto* mime = new QMimeData;
    mime->setImageData(image);
    ASSERT_FALSE(mime->hasFormat(QStringLiteral("image/png")));
    QGuiApplication::clipboard()->setMimeData(mime);
}

std::string check() {
    return captured_stdout([] { run_check_in_event_loop(nullptr); });
}

TEST(GenericClipboard, ADecodedImageIsReadAndComparedByItsPixels) {
    TempResourceFolder folder;
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    reset_last_image();
    const char* kNew =
        "Current trigger mode: hotkey\n"
        "New image found in clipboard\n"
        "Image saved for hotkey trigger\n";
    const char* kNothingNew = "Current trigger mode: hotkey\n";

    QImage a(40, 30, QImage::Format_RGB32);
    a.fill(Qt::darkBlue);
    QImage b = a.copy();
    b.setPixel(5, 5, qRgb(255, 255, 0));

    offer_decoded_image(a);
    EXPECT_EQ(check(), kNew);
    EXPECT_EQ(last_image, a);
    EXPECT_EQ(check(), kNothingNew) << "read again, unchanged: not new";

    offer_decoded_image(b);
    EXPECT_EQ(check(), kNew);
    EXPECT_EQ(last_image, b);

    // A again, in a new clipboard entry: new after B.
    offer_decoded_image(a);
    EXPECT_EQ(check(), kNew);
    EXPECT_EQ(last_image, a);
}

}  // namespace
}  // namespace orvelle
