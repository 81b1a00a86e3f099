// Where windows open under a real window manager (openbox): centred on the
// screen under the pointer, the first of its kind as much as any later one.
#include "fake_service/fake_service.h"
#include "process/process_state.h"
#include "tray/about_window.h"
#include "windows/analysis_window.h"
#include "windows/prompt_dialogs.h"
#include "windows/prompt_frame.h"
#include "windows/result_window.h"
#include "windows/window_fixture.h"

#include <QApplication>
#include <QCursor>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <functional>

namespace orvelle {
namespace {

using namespace test;

// openbox on this test's display for the whole program: it decorates and
// places every window, as a desktop's window manager does.
class WindowManager final : public testing::Environment {
public:
    void SetUp() override {
        wm_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        ASSERT_TRUE(wm_.waitForStarted(10000)) << "openbox is missing (scripts/setup installs it)";
        // The manager is ready once it has claimed the root window.
        ASSERT_TRUE(wait_until(
            [] {
                QProcess xprop;
                xprop.start(QStringLiteral("xprop"),
                            {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                xprop.waitForFinished(5000);
                return xprop.readAllStandardOutput().contains("window id");
            },
            20s))
            << "openbox did not take over the display";
        // Claiming the root window is not yet managing windows: now and then a
        // window mapped just after the claim was never framed nor mapped (seen
        // as an unmapped child of the root, while later windows were framed).
        // A probe window, shown again until the manager has framed it, waits
        // that moment out.
        bool managed = false;
        for (int attempt = 0; attempt < 10 && !managed; ++attempt) {
            QWidget probe;
            probe.resize(60, 40);
            probe.show();
            managed = QTest::qWaitForWindowExposed(&probe, 3000);
        }
        ASSERT_TRUE(managed) << "openbox framed no window";
    }
    void TearDown() override {
        wm_.terminate();
        wm_.waitForFinished(5000);
    }

private:
    QProcess wm_;
};

const auto* const kWindowManager = testing::AddGlobalTestEnvironment(new WindowManager);

// Waits until the manager has framed the window and its place has settled.
QRect settled_frame(QWidget* opened) {
    const QPointer<QWidget> window(opened);
    // Generous: on a loaded machine the window manager may take seconds.
    if (!QTest::qWaitForWindowExposed(window, 20000)) {
        return {};
    }
    QRect last;
    int same = 0;
    wait_until(
        [&] {
            if (!window) return true;  // closed meanwhile: no place to report
            const QRect now = window->frameGeometry();
            same = (now == last && now != window->geometry()) ? same + 1 : 0;
            last = now;
            return same >= 5;
        },
        5s);
    return last;
}

struct Opening {
    const char* name;
    // Opens the window; returns it.
    std::function<QWidget*(WindowTest&)> open;
};

void PrintTo(const Opening& opening, std::ostream* out) { *out << opening.name; }

class Placement : public WindowTest, public testing::WithParamInterface<Opening> {
public:
    using WindowTest::use_fake_service;
    using WindowTest::write_prompts;
    TempResourceFolder& folder() { return folder_; }
};

// Twice in a row, as two About picks or two analyses would: each opening
// must land centred on the screen, the first included.
TEST_P(Placement, OpensCentredOnTheScreenEveryTime) {
    folder().add_icon();
    write_prompts({QStringLiteral("描述这张图"), QStringLiteral("检查代码")});
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    QCursor::setPos(area.center());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QWidget* window = GetParam().open(*this);
        ASSERT_NE(window, nullptr);
        const QRect frame = settled_frame(window);
        // The frame is centred to the pixel, give or take the odd pixel of an
        // odd difference in size.
        EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1)
            << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
            << frame.height() << " on " << area.width() << "x" << area.height();
        EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1)
            << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
            << frame.height() << " on " << area.width() << "x" << area.height();
    }
    if (service_) service_->release();
}

QWidget* open_prompt_window() {
    return show_analysis_confirmation(nullptr, quarters_image(40, 30));
}

// The window of that name that `open` opens: the one not open before it
// (the earlier round's window is still open).
QWidget* opened_by(const QString& object_name, const std::function<void()>& open) {
    const QList<QWidget*> before = open_windows(object_name);
    open();
    QWidget* opened = nullptr;
    wait_until([&] {
        for (QWidget* window : open_windows(object_name)) {
            if (!before.contains(window)) opened = window;
        }
        return opened != nullptr;
    });
    return opened;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Placement,
    testing::Values(
        Opening{"about",
                [](WindowTest&) {
                    return opened_by(QStringLiteral("about_window"), [] { show_about_dialog(); });
                }},
        Opening{"prompt_choice", [](WindowTest&) { return open_prompt_window(); }},
        Opening{"result",
                [](WindowTest&) { return display_result_popup(QStringLiteral("一段回答")); }},
        Opening{"waiting",
                [](WindowTest& test) {
                    // Held until the test ends, so the waiting
                    // window stays open while it is measured.
                    static_cast<Placement&>(test).use_fake_service().set_default(
                        Reply::stream_of(EventStream().hold().text("好").finish().done()));
                    QWidget* prompt_window = open_prompt_window();
                    return opened_by(QStringLiteral("waiting_window"), [prompt_window] {
                        QTest::mouseClick(button(prompt_window, "analyze_button"), Qt::LeftButton);
                    });
                }},
        Opening{"add_prompt",
                [](WindowTest&) {
                    PromptFrame* frame = frame_of(open_prompt_window());
                    return opened_by(QStringLiteral("add_prompt_dialog"),
                                     [frame] { add_prompt(frame); });
                }},
        Opening{"delete_prompt",
                [](WindowTest&) {
                    PromptFrame* frame = frame_of(open_prompt_window());
                    return opened_by(QStringLiteral("delete_prompt_dialog"),
                                     [frame] { delete_prompt(frame); });
                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvelle
