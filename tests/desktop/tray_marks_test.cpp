// The tray menu's marks follow a mode sent from the command line: the real
// menu in this process, the real command socket, the real client a command
// line uses, a real settings file.
#include "app/command_handling.h"
#include "app/single_instance.h"
#include "process/process_state.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"
#include "tray/tray_icon.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <memory>

namespace orvelle {
namespace {

using test::TempResourceFolder;
using test::wait_until;
using namespace std::chrono_literals;

// Each test gets its own settings folder, a command server on sockets in a temporary directory,
// and a root widget for the tray icon.
class TrayMarks : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        root_window_ = std::make_unique<QWidget>();
        root = root_window_.get();
        address_ = {sockets_.filePath(QStringLiteral("orvelle.lock")),
                    sockets_.filePath(QStringLiteral("orvelle.socket"))};
        QString error;
        // Without a listening server, no command can be answered, so the test stops here; commands
        // that arrive are passed to handle_command.
        ASSERT_TRUE(server_.listen(address_.socket_path, &error)) << error.toStdString();
        server_.serve(handle_command);
    }

    void TearDown() override { root_window_.reset(); }

    // Sends `command` as a command line does, from another thread, while
    // this thread's loop serves it.
    SendOutcome send(const Command& command) {
        // The server answers from this thread's loop, so the blocking send_command runs on another
        // thread. The wait is bounded at 30 s, and get() returns at once when the result is ready.
        auto outcome = std::async(std::launch::async,
                                  [this, command] { return send_command(address_, command); });
        EXPECT_TRUE(wait_until(
            [&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            30s));
        return outcome.get();
    }

    std::pair<bool, bool> shown_marks() {
        // The submenu is shown and exposed before its two items are read. The pair is (auto
        // checked, hotkey checked), and the menu is hidden again afterwards.
        QMenu* menu = icon->contextMenu()->findChild<QMenu*>(QStringLiteral("trigger_mode_menu"));
        menu->popup(QPoint(200, 200));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(menu));
        const std::pair marks{
            menu->findChild<QAction*>(QStringLiteral("auto_mode_item"))->isChecked(),
            menu->findChild<QAction*>(QStringLiteral("hotkey_mode_item"))->isChecked()};
        menu->hide();
        return marks;
    }

    TempResourceFolder folder_;
    QTemporaryDir sockets_;
    InstanceAddress address_;
    CommandServer server_;
    std::unique_ptr<QWidget> root_window_;
};

TEST_F(TrayMarks, FollowTheModeSentFromTheCommandLine) {
    setup_tray_icon(root);
    // With no settings file yet, auto is the mode that is marked.
    EXPECT_EQ(shown_marks(), std::pair(true, false));

    SendOutcome outcome = send(Command{CommandKind::mode, QStringLiteral("hotkey")});
    ASSERT_EQ(outcome.status, SendOutcome::Status::answered) << outcome.error.toStdString();
    EXPECT_EQ(outcome.reply, Reply::ok);
    EXPECT_EQ(shown_marks(), std::pair(false, true));
    // The file holds exactly the mode that was saved, and nothing else.
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")), R"({"trigger_mode": "hotkey"})");

    outcome = send(Command{CommandKind::mode, QStringLiteral("auto")});
    EXPECT_EQ(outcome.reply, Reply::ok);
    EXPECT_EQ(shown_marks(), std::pair(true, false));
}

TEST_F(TrayMarks, StayWhenTheModeCouldNotBeSaved) {
    setup_tray_icon(root);
    // A directory named config.json makes saving the mode fail, so the reply is failed and the
    // marks stay on auto.
    ASSERT_TRUE(QDir(folder_.path()).mkdir(QStringLiteral("config.json")));
    const SendOutcome outcome = send(Command{CommandKind::mode, QStringLiteral("hotkey")});
    ASSERT_EQ(outcome.status, SendOutcome::Status::answered) << outcome.error.toStdString();
    EXPECT_EQ(outcome.reply, Reply::failed);
    EXPECT_EQ(shown_marks(), std::pair(true, false));
}

}  // namespace
}  // namespace orvelle
