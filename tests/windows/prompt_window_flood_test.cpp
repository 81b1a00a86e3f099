// A clipboard that changes faster than anyone copies (a program putting a new
// image there many times a second) in mode "auto": the real watcher against
// the real X clipboard. Windows open only up to a limit; every new image is
// still recorded, so the latest one is the one F2 or `--analyze` would show.
#include "capture/clipboard_watcher.h"
#include "image/image_hash.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"
#include "support/watcher_checks.h"
#include "support/widget_finder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QWidget>

namespace orvelle {
namespace {

using namespace test;

const QString kOpened = QStringLiteral("Entering show_analysis_confirmation function");
const QString kNotOpened = QStringLiteral(
    "16 prompt windows are open already: the new image is recorded, but opens no window");

QImage numbered_image(int number) {
    QImage image(24, 24, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((number * 37) % 360, 180, 60 + number * 4));
    image.setPixel(number % 24, 0, qRgb(255, 255, 255));
    return image;
}

class PromptWindowFlood : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "auto"})");
        reset_last_image();
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &root_,
                         [this] { ++changes_seen_; });
    }

    // Copies the image with another program and runs one check once this
    // process sees it and has been told of the change (the toolkit may show
    // the new owner's data first); returns the check's lines.
    QStringList copy_and_check(const QImage& image) {
        const int before = changes_seen_;
        put_image_on_clipboard(image);
        const std::uint64_t expected = hash_image_pixels(image);
        EXPECT_TRUE(wait_until([&] {
            const auto seen = get_clipboard_image();
            return changes_seen_ > before && seen && hash_image_pixels(*seen) == expected;
        })) << "the clipboard never showed the image";
        const QString out =
            QString::fromStdString(captured_stdout([this] { run_check_in_event_loop(&root_); }));
        return out.split(u'\n', Qt::SkipEmptyParts);
    }

    int changes_seen_ = 0;
    TempResourceFolder folder_;
    QWidget root_;  // owns the prompt windows, so they go with the test
};

TEST_F(PromptWindowFlood, OpensAtMostSixteenWindowsAndRecordsEveryImage) {
    QStringList lines;
    QImage last;
    for (int i = 0; i < 24; ++i) {
        last = numbered_image(i);
        lines += copy_and_check(last);
        ASSERT_EQ(last_image_hash, hash_image_pixels(last)) << "image " << i << " not recorded";
    }
    EXPECT_EQ(open_windows(QStringLiteral("prompt_choice_window")).size(), 16);
    EXPECT_EQ(lines.count(kOpened), 16);
    EXPECT_EQ(lines.count(kNotOpened), 8) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines.count(QStringLiteral("New image found in clipboard")), 24);

    // A window closed makes room for the next new image.
    open_windows(QStringLiteral("prompt_choice_window")).first()->close();
    lines = copy_and_check(numbered_image(24));
    EXPECT_EQ(lines.count(kOpened), 1) << lines.join(u'\n').toStdString();
    EXPECT_EQ(open_windows(QStringLiteral("prompt_choice_window")).size(), 16);
}

}  // namespace
}  // namespace orvelle
