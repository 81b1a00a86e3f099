// A new clipboard image is decoded on a worker while the UI thread goes on;
// when the clipboard changes again before that decode ends, the newer image
// is the one recorded, whichever decode finishes first. Runs in-process on
// the toolkit's own clipboard (no X server), so that ThreadSanitizer sees
// every hand-over between the checks, the decode workers and the UI thread.
#include "base/workers.h"
#include "capture/clipboard_watcher.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/watcher_checks.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace orvelle {
namespace {

using namespace test;

QByteArray screenshot_png() { return test::screenshot_png(QStringLiteral("screen-4k-a.png")); }

// Copies a 4K screenshot and checks; while its decode runs on a worker (its
// decode takes far longer than the next copy), calls `change` and checks
// again, then lets every decode end. Returns what was written, and in
// `decoding` how many workers were busy when `change` ran.
std::string check_while_a_screenshot_decodes(const std::function<void()>& change, int& decoding) {
    return captured_stdout([&] {
        QEventLoop loop;
        QTimer::singleShot(0, &loop, [&] {
            put_png_in_process(screenshot_png());
            check_clipboard(nullptr);
            // The read comes back through the loop; its decode then starts.
            wait_until([] { return workers_in_flight() >= 1; }, 5s);
            decoding = workers_in_flight();
            change();
            check_clipboard(nullptr);
            loop.quit();
        });
        loop.exec();
        settle_clipboard_decodes();
    });
}

TEST(NewerClipboardImage, OvertakesAnOlderOneStillDecoding) {
    TempResourceFolder folder;
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    reset_last_image();
    QImage small(16, 9, QImage::Format_RGB32);
    small.fill(Qt::darkCyan);

    int decoding_when_overtaken = 0;
    const std::string output = check_while_a_screenshot_decodes(
        [&] { put_png_in_process(png_bytes(small)); }, decoding_when_overtaken);

    ASSERT_GE(decoding_when_overtaken, 1) << "the screenshot was decoded before the next copy";
    EXPECT_EQ(output,
              "Current trigger mode: hotkey\n"
              "Current trigger mode: hotkey\n"
              "New image found in clipboard\n"
              "Image saved for hotkey trigger\n");
    EXPECT_EQ(last_image, small);

    // The screenshot copied again afterwards is new: being overtaken did not
    // make it count as seen.
    put_png_in_process(screenshot_png());
    EXPECT_EQ(captured_stdout([] { run_check_in_event_loop(nullptr); }),
              "Current trigger mode: hotkey\n"
              "New image found in clipboard\n"
              "Image saved for hotkey trigger\n");
    EXPECT_EQ(last_image.size(), QSize(3840, 2160));
}

// Text, or a clipboard emptied by an owner that served one paste, while a
// screenshot is still being decoded: the screenshot is still recorded.
TEST(NewerClipboardImage, IsNotOvertakenByAClipboardWithoutAnImage) {
    TempResourceFolder folder;
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    reset_last_image();

    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    const Case cases[] = {
        {"text", [] { QGuiApplication::clipboard()->setText(QStringLiteral("not an image")); }},
        {"emptied", [] { QGuiApplication::clipboard()->clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seen bytes are not read again: start each case from a clipboard
        // without an image.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        captured_stdout([] { run_check_in_event_loop(nullptr); });
        reset_last_image();
        int decoding_when_replaced = 0;
        const std::string output =
            check_while_a_screenshot_decodes(c.replace, decoding_when_replaced);

        ASSERT_GE(decoding_when_replaced, 1) << "the screenshot was decoded before the change";
        EXPECT_EQ(output,
                  "Current trigger mode: hotkey\n"
                  "Current trigger mode: hotkey\n"
                  "New image found in clipboard\n"
                  "Image saved for hotkey trigger\n");
        EXPECT_EQ(last_image.size(), QSize(3840, 2160));
    }
}

}  // namespace
}  // namespace orvelle
