// The clipboard watcher against the real X clipboard of a private Xvfb
// display, with images put there by xclip as another program would.
#include "capture/clipboard_watcher.h"
#include "image/image_hash.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/watcher_checks.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QWidget>

namespace orvelle {
namespace {

using namespace test;

QImage picture(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.fillRect(1, 1, width / 2, height / 2, Qt::black);
    return image;
}

class ClipboardWatcher : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &root_,
                         [this] { ++changes_seen_; });
        // Each test starts from a clipboard the watcher has seen hold text,
        // and no recorded image.
        copy_text(QStringLiteral("before the test"));
        check();
        reset_last_image();
    }

    void set_mode(const char* mode) {
        folder_.write(QStringLiteral("config.json"),
                      QByteArray("{\"trigger_mode\": \"") + mode + "\"}");
    }

    // Puts an image on the clipboard and waits until this process sees it.
    // The change notification is waited for too: the toolkit may show the
    // new owner's data before it reports the change the watcher acts on.
    void copy_image(const QImage& image) {
        const int before = changes_seen_;
        put_image_on_clipboard(image);
        const std::uint64_t expected = hash_image_pixels(image);
        ASSERT_TRUE(wait_until([&] {
            const auto seen = get_clipboard_image();
            return changes_seen_ > before && seen && hash_image_pixels(*seen) == expected;
        })) << "the clipboard never showed the image";
    }

    void copy_text(const QString& text) {
        const int before = changes_seen_;
        put_text_on_clipboard(text);
        ASSERT_TRUE(wait_until(
            [&] { return changes_seen_ > before && !get_clipboard_image().has_value(); }));
    }

    // Runs one check from the event loop, as the program does, until the
    // image it read, if any, is decoded and recorded; returns what it wrote
    // to standard output.
    std::string check() {
        return captured_stdout([this] { run_check_in_event_loop(&root_); });
    }

    int changes_seen_ = 0;
    TempResourceFolder folder_;
    // Owner of the prompt windows that new images open in mode "auto", so
    // they go with the test.
    QWidget root_;
};

constexpr const char* kNewInAuto =
    "Current trigger mode: auto\n"
    "New image found in clipboard\n"
    "Entering show_analysis_confirmation function\n";
constexpr const char* kNothingNew = "Current trigger mode: auto\n";

TEST_F(ClipboardWatcher, FirstImageIsNewTheSameImageAgainIsNot) {
    set_mode("auto");
    const QImage a = picture(120, 80, Qt::red);
    copy_image(a);
    EXPECT_EQ(check(), kNewInAuto);
    EXPECT_EQ(last_image, a);
    EXPECT_TRUE(last_image_present.load());
    EXPECT_EQ(check(), kNothingNew);

    // Copied again by another program: equal pixels, not new.
    copy_image(a);
    EXPECT_EQ(check(), kNothingNew);
}

// The first check at start-up runs before the UI loop: the image is decoded
// and recorded before the check returns, and its window is ready for the loop.
TEST_F(ClipboardWatcher, WithNoLoopRunningTheCheckIsDoneWhenItReturns) {
    set_mode("auto");
    const QImage a = picture(64, 48, Qt::darkGreen);
    copy_image(a);
    EXPECT_EQ(captured_stdout([this] { check_clipboard(&root_); }), kNewInAuto);
    EXPECT_FALSE(clipboard_check_pending());
    EXPECT_EQ(last_image, a);
}

TEST_F(ClipboardWatcher, ImagesABAAreThreeNewImages) {
    set_mode("auto");
    const QImage a = picture(50, 40, Qt::green);
    const QImage b = picture(50, 40, Qt::blue);
    for (const QImage* image : {&a, &b, &a}) {
        copy_image(*image);
        EXPECT_EQ(check(), kNewInAuto);
        EXPECT_EQ(last_image, *image);
    }
}

TEST_F(ClipboardWatcher, TextBetweenTwoCopiesDoesNotMakeTheImageNew) {
    set_mode("auto");
    const QImage a = picture(30, 30, Qt::yellow);
    copy_image(a);
    EXPECT_EQ(check(), kNewInAuto);
    copy_text(QStringLiteral("some text"));
    EXPECT_EQ(check(), kNothingNew);
    EXPECT_EQ(last_image, a) << "text must leave the last image in place";
    copy_image(a);
    EXPECT_EQ(check(), kNothingNew);
}

TEST_F(ClipboardWatcher, EqualPixelsInAnotherShapeAreNotNew) {
    set_mode("auto");
    QImage wide(6, 1, QImage::Format_RGB32);
    wide.fill(Qt::magenta);
    copy_image(wide);
    EXPECT_EQ(check(), kNewInAuto);
    QImage tall(1, 6, QImage::Format_RGB32);
    tall.fill(Qt::magenta);
    copy_image(tall);
    EXPECT_EQ(check(), kNothingNew);
}

TEST_F(ClipboardWatcher, OtherModesOnlyRecordTheImage) {
    for (const char* mode : {"hotkey", "manual"}) {
        SCOPED_TRACE(mode);
        reset_last_image();
        set_mode(mode);
        const QImage a = picture(20, 20, mode == std::string("hotkey") ? Qt::cyan : Qt::darkRed);
        copy_image(a);
        EXPECT_EQ(check(), std::string("Current trigger mode: ") + mode +
                               "\nNew image found in clipboard\nImage saved for hotkey trigger\n");
        EXPECT_EQ(last_image, a);
    }
}

TEST_F(ClipboardWatcher, WithoutConfigEveryCheckSaysSoAndActsAsAuto) {
    copy_image(picture(10, 10, Qt::gray));
    EXPECT_EQ(check(),
              std::string("Config file not found, using default mode: auto\n") + kNewInAuto);
    EXPECT_EQ(check(),
              std::string("Config file not found, using default mode: auto\n") + kNothingNew);
}

TEST_F(ClipboardWatcher, TextOrNothingIsNoImage) {
    set_mode("auto");
    copy_text(QStringLiteral("just text"));
    EXPECT_FALSE(get_clipboard_image().has_value());
    EXPECT_EQ(check(), kNothingNew);
    EXPECT_FALSE(last_image_present.load());
}

// Bytes labelled PNG that are none: one line, nothing recorded, and the
// next real image is seen as usual.
TEST_F(ClipboardWatcher, ADamagedImageIsReportedAndSkipped) {
    set_mode("auto");
    const int before = changes_seen_;
    put_png_bytes_on_clipboard(QByteArray("\x89PNG\r\n\x1a\n not really a PNG"));
    ASSERT_TRUE(wait_until([&] { return changes_seen_ > before; }));
    const std::string output = check();
    EXPECT_EQ(output.rfind("Current trigger mode: auto\nClipboard holds an image that cannot be "
                           "decoded (",
                           0),
              0u)
        << output;
    EXPECT_EQ(output.find("New image found"), std::string::npos) << output;
    EXPECT_FALSE(last_image_present.load());
    EXPECT_EQ(check(), kNothingNew) << "the same damaged bytes are not looked at twice";

    const QImage a = picture(12, 12, Qt::darkBlue);
    copy_image(a);
    EXPECT_EQ(check(), kNewInAuto);
    EXPECT_EQ(last_image, a);
}

TEST_F(ClipboardWatcher, PalettedImagesCompareByColourNotByIndex) {
    set_mode("auto");
    // Two paletted images with the same indices but different palettes are
    // different pictures.
    QImage a(8, 8, QImage::Format_Indexed8);
    a.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 255)});
    a.fill(0);
    QImage b = a.copy();
    b.setColorTable({qRgb(0, 255, 0), qRgb(0, 0, 255)});
    copy_image(a.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(check(), kNewInAuto);
    const int before = changes_seen_;
    put_image_on_clipboard(b);
    ASSERT_TRUE(wait_until([&] {
        const auto seen = get_clipboard_image();
        return changes_seen_ > before && seen && seen->pixel(0, 0) == qRgb(0, 255, 0);
    }));
    EXPECT_EQ(check(), kNewInAuto);
}

}  // namespace
}  // namespace orvelle
