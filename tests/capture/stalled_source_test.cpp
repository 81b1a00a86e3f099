// A watcher with a clipboard source of its own, on the real X clipboard of a
// private display, against an owner that offers images and never sends them.
#include "capture/clipboard_watcher.h"
#include "platform/platform.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace orvelle {
namespace {

using namespace test;

const QString kSkipped =
    QStringLiteral("Clipboard owner did not deliver image/png within 2000 ms; skipping it");

class StalledSource : public testing::Test {
protected:
    void SetUp() override {
        folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
        reset_last_image();
    }

    TempResourceFolder folder_;
};

// Before the UI loop runs (the first check at start-up), a check waits for
// its read: at most the read budget, not seconds per type offered.
TEST_F(StalledSource, ACheckBeforeTheLoopEndsWithinTheBudget) {
    for (const char* mode : {"never", "incr"}) {
        SCOPED_TRACE(mode);
        StallingOwner owner(QString::fromUtf8(mode));
        ASSERT_TRUE(owner.owns());
        ClipboardWatcher watcher(make_clipboard_source());
        QElapsedTimer timer;
        timer.start();
        const std::string output = captured_stdout([&] { watcher.check(nullptr); });
        EXPECT_LT(timer.elapsed(), 3000);
        EXPECT_EQ(output, "Current trigger mode: hotkey\n" + kSkipped.toStdString() + "\n");
        EXPECT_FALSE(watcher.check_pending());
        EXPECT_FALSE(last_image_present.load());
    }
}

// While the loop runs, a check returns at once and the read goes on behind
// it; a watcher destroyed meanwhile goes at once too, and its read never
// reports back.
TEST_F(StalledSource, AWatcherGoesAtOnceWhileItsReadStalls) {
    StallingOwner owner(QStringLiteral("never"));
    ASSERT_TRUE(owner.owns());
    auto watcher = std::make_unique<ClipboardWatcher>(make_clipboard_source());
    const std::string output = captured_stdout([&] {
        QEventLoop loop;
        qint64 check_ms = -1;
        QTimer::singleShot(0, &loop, [&] {
            QElapsedTimer timer;
            timer.start();
            watcher->check(nullptr);
            check_ms = timer.elapsed();
            loop.quit();
        });
        loop.exec();
        EXPECT_LT(check_ms, 50);
        // Well into the read, which waits on the owner.
        wait_until([] { return false; }, 300ms);
        EXPECT_TRUE(watcher->check_pending());

        QElapsedTimer timer;
        timer.start();
        watcher.reset();
        EXPECT_LT(timer.elapsed(), 500) << "destroying the source waited for the owner";
        // Past the read's budget: nothing is delivered to the watcher that is gone.
        wait_until([] { return false; }, 2500ms);
    });
    EXPECT_EQ(output, "Current trigger mode: hotkey\n");
}

}  // namespace
}  // namespace orvelle
