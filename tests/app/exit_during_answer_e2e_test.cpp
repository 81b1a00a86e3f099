// Exit while an answer is still arriving: the real program on a private
// display, a fake service that keeps the answer coming (or holds it back),
// and the ways a user ends the program. The transfer is dropped and the
// process is gone within a second, however long the service would go on.
#include "fake_service/fake_service.h"
#include "support/orvelle_process.h"
#include "support/program_lines.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>

#include <functional>

namespace orvelle {
namespace {

using namespace test;

// A streamed answer that has begun and then waits for the test to let it
// go on; without cancelling, the program would wait for it.
Reply held_stream() {
    return Reply::stream_of(EventStream().text("图中是").text("一只").hold().text("猫。"));
}

// A whole answer the service takes a minute to give.
Reply slow_whole_answer() { return Reply::answer("too late to show").after_ms(60000); }

struct ExitCase {
    const char* name;
    std::function<Reply()> reply;
    bool streamed;
    // Asks the running program to end.
    std::function<void(OrvelleProcess&, const QString& folder)> end;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

void quit_command(OrvelleProcess&, const QString& folder) {
    const CommandRun quit = run_orvelle(folder, {QStringLiteral("--quit")});
    EXPECT_EQ(quit.exit_code, 0) << quit.describe().toStdString();
}

void terminate_signal(OrvelleProcess& app, const QString&) { app.terminate(); }

class ExitDuringAnswer : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitDuringAnswer, CancelsTheTransferAndEndsWithinASecond) {
    const ExitCase& c = GetParam();
    // Several times: the cancellation must not depend on where in its wait
    // the transfer happens to be.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        FakeService service;
        service.set_default(c.reply());
        TempResourceFolder folder;
        folder.add_icon();
        folder.add_key();
        folder.write(QStringLiteral("config.json"), service.config_json("auto"));
        put_text_on_clipboard(QStringLiteral("no image yet"));

        OrvelleProcess app(folder.path());
        ASSERT_TRUE(app.wait_for_line(kListening)) << app.transcript().toStdString();
        put_image_on_clipboard(square(QColor::fromHsv(run * 90, 200, 200)));
        const QString prompt_window = wait_for_window_titled(kPromptTitle);
        ASSERT_FALSE(prompt_window.isEmpty()) << app.transcript().toStdString();
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        ASSERT_TRUE(service.wait_for_requests(1, 15s)) << app.transcript().toStdString();
        if (c.streamed) {
            // The answer is on screen in part, and the rest is held back.
            ASSERT_TRUE(service.wait_for_steps_sent(2)) << app.transcript().toStdString();
            ASSERT_FALSE(wait_for_window_titled(QStringLiteral("AI图片识别结果")).isEmpty());
        }

        c.end(app, folder.path());
        QElapsedTimer ending;
        ending.start();
        // Generous for a process that ends at once; the fault kept it alive
        // until the service let the answer go, here never.
        EXPECT_EQ(app.wait_for_exit(1s), 0)
            << "still running " << ending.elapsed() << " ms after the exit was asked\n"
            << app.transcript().toStdString();
        EXPECT_FALSE(app.transcript().contains(QStringLiteral("Displaying Result")))
            << "the answer is dropped";
        if (c.streamed) {
            EXPECT_TRUE(service.wait_for_client_closed(1s)) << "the program left the stream";
        }
        EXPECT_EQ(service.requests().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ExitDuringAnswer,
    testing::Values(ExitCase{"quit_command_streamed", held_stream, true, quit_command},
                    ExitCase{"sigterm_streamed", held_stream, true, terminate_signal},
                    ExitCase{"quit_command_whole_answer", slow_whole_answer, false, quit_command}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvelle
