// The history in the real program: an analysis with a follow-up becomes one
// entry holding both answers; after a restart `orvelle --history` shows it,
// and the entry reopened allows exactly one more follow-up, which it then
// holds. Two programs running at once in two resource folders each keep
// their own history.
#include "fake_service/fake_service.h"
#include "history/history_store.h"
#include "storage/prompt_file.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QImage>
#include <nlohmann/json.hpp>

namespace orvelle {
namespace {

using namespace test;

// The screenshot the tests put on the clipboard. The stored PNG is compared with the image decoded
// from the first request, not with this file's bytes.
const QString kScreenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png");
// The title of the result window. It is looked up when the answer first shows and again when the
// history reopens the entry.
const QString kResultTitle = QStringLiteral("AI图片识别结果");

// The one entry of the history file, once it has `follow_ups`.
std::optional<HistoryEntry> wait_for_entry(const QString& path, int follow_ups) {
    // Set on every poll, so after a timeout it holds whatever the last poll loaded, or nothing;
    // callers check has_value and the fields themselves.
    std::optional<HistoryEntry> entry;
    wait_until(
        [&] {
            // A new store is opened on each poll and dropped at its end, so no connection stays
            // open between checks.
            HistoryStore store(path);
            // An empty query with a page of 10: more than one row fails the check, which the
            // two-program test uses to show that a file holds only its own entry.
            const std::vector<HistoryRow> rows = store.find({}, 10);
            if (rows.size() != 1) return false;
            // If load finds nothing, entry is empty and the `entry &&` below makes this poll fail.
            entry = store.load(rows[0].id);
            // The answer is in once the conversation ends with it.
            return entry && entry->follow_ups() == follow_ups &&
                   entry->conversation.back().role != QLatin1String("user");
        },
        20s);
    return entry;
}

// `--sync` waits until the window has focus, so the keystrokes reach it. The text is typed with 20
// ms between keys, and Return sends it as a follow-up.
void type_in(const QString& window, const QString& text) {
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
}

// Three replies are queued in the order they will be asked for: the first analysis, the follow-up
// before the restart, and the follow-up after reopening. The fourth question is expected never to
// reach the service.
TEST(HistoryRoad, AnAnalysisIsKeptAndReopenedAfterARestartForTheLastFollowUp) {
    TempResourceFolder folder;
    FakeService service;
    folder.add_icon();
    folder.add_key();
    // In "auto" mode the program analyses a new clipboard image at once, so no extra command is
    // needed to start it.
    folder.write(QStringLiteral("config.json"), service.config_json("auto"));
    const QString path = folder.file_path(kHistoryFile);
    service.push(Reply::answer("A terminal and a clock."));
    service.push(Reply::answer("Ten past ten."));
    service.push(Reply::answer("The fifteenth of December."));

    {
        // The first run lives in this block, so it has exited before the second program starts on
        // the same folder.
        OrvelleProcess app(folder.path());
        ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));
        put_png_on_clipboard(kScreenshot);
        const QString prompt_window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
        ASSERT_FALSE(prompt_window.isEmpty()) << app.transcript().toStdString();
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
        // Return accepts the prompt the list starts on; the entry's prompt is later checked
        // against default_prompts().first().
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        const QString result_window = wait_for_window_titled(kResultTitle);
        ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
        ASSERT_TRUE(
            app.wait_for_line(QStringLiteral("Displaying Result: A terminal and a clock.")));
        type_in(result_window, QStringLiteral("What time is it?"));

        // Waits for one follow-up with its answer stored. The transcript is the first answer, then
        // a "User:" line, a blank line and an "AI:" line.
        const std::optional<HistoryEntry> entry = wait_for_entry(path, 1);
        ASSERT_TRUE(entry.has_value()) << app.transcript().toStdString();
        EXPECT_EQ(entry->transcript,
                  QStringLiteral("A terminal and a clock.\nUser: What time is it?\n\nAI: Ten past "
                                 "ten.\n"));
        EXPECT_EQ(entry->prompt, default_prompts().first());
        EXPECT_EQ(entry->ending, Ending::whole);
        EXPECT_FALSE(entry->model.isEmpty());
        // The image as it was sent, and a thumbnail of it.
        const auto sent = nlohmann::json::parse(service.requests().at(0).body);
        EXPECT_EQ(entry->png,
                  QByteArray::fromBase64(QByteArray::fromStdString(
                      sent.at("messages").at(0).at("content").at(1).at("image_url").at("url"))));
        const QImage thumbnail = QImage::fromData(entry->thumbnail, "png");
        // The stored thumbnail is decoded as PNG, and only its width, 128, is checked here.
        EXPECT_EQ(thumbnail.width(), 128);
        app.terminate();
        // The first program has to end with exit code 0 before the restart below.
        ASSERT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
    }

    // The second run uses the same folder, so it has to find the entry written before the restart.
    OrvelleProcess app(folder.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));
    // `--history` runs as a separate command: it prints one line and exits 0, and the window then
    // appears in the program that is already running.
    const CommandRun command = run_orvelle(folder.path(), {QStringLiteral("--history")});
    ASSERT_EQ(command.exit_code, 0) << command.describe().toStdString();
    EXPECT_EQ(command.standard_output, QStringLiteral("Orvelle opens the history window\n"));
    const QString history_window = wait_for_window_titled(QStringLiteral("历史记录"));
    ASSERT_FALSE(history_window.isEmpty()) << app.transcript().toStdString();

    // Enter opens the entry the list starts on, once the list has it.
    QString result_window;
    // Return is pressed again on every try because the list may not have loaded its rows yet. Each
    // try waits up to 2 s for the result window, and all tries together up to 20 s.
    ASSERT_TRUE(wait_until(
        [&] {
            xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), history_window});
            xdotool({QStringLiteral("key"), QStringLiteral("Return")});
            result_window = wait_for_window_titled(kResultTitle, 2s);
            return !result_window.isEmpty();
        },
        20s))
        << app.transcript().toStdString();
    // Exactly one result window, so the repeated key presses did not open the entry twice.
    EXPECT_EQ(find_windows(kResultTitle).size(), 1);

    type_in(result_window, QStringLiteral("And the date?"));
    // Three requests in all: two from the first run, and this follow-up as the third.
    ASSERT_TRUE(service.wait_for_requests(3, 15s)) << app.transcript().toStdString();
    // The reopened follow-up sends the whole stored conversation: the first answer as the system
    // message, the earlier question and answer, then the new question.
    EXPECT_EQ(nlohmann::json::parse(service.requests().at(2).body).at("messages"),
              nlohmann::json::parse(R"([
                  {"role": "system", "content": "A terminal and a clock."},
                  {"role": "user", "content": "What time is it?"},
                  {"role": "assistant", "content": "Ten past ten."},
                  {"role": "user", "content": "And the date?"}])"));
    // Two follow-ups now. wait_for_entry also waits until the last message is not the user's, so
    // the new answer is already stored.
    const std::optional<HistoryEntry> entry = wait_for_entry(path, 2);
    ASSERT_TRUE(entry.has_value()) << app.transcript().toStdString();
    EXPECT_TRUE(entry->transcript.endsWith(
        QStringLiteral("\nUser: And the date?\n\nAI: The fifteenth of December.\n")))
        << entry->transcript.toStdString();

    // That was the second: a third is refused with the box, and not sent.
    type_in(result_window, QStringLiteral("And the year?"));
    // The refusal box appears, and the request count below stays at three.
    EXPECT_FALSE(wait_for_window_titled(QStringLiteral("提示")).isEmpty());
    EXPECT_EQ(service.requests().size(), 3U);
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

// Both programs see the same clipboard: the one in mode "auto" analyses the
// image at once, the other (mode "hotkey") when `--analyze` asks it to.
// Each history file holds its own program's entry and nothing else.
TEST(HistoryRoad, TwoProgramsInTwoFoldersKeepTwoHistories) {
    // One fake service serves both programs and hands out the pushed replies in order, so the
    // first analysis has to come from the first program.
    FakeService service;
    TempResourceFolder first;
    TempResourceFolder second;
    // Each folder gets an icon and a key, as in the first test.
    for (const TempResourceFolder* folder : {&first, &second}) {
        folder->add_icon();
        folder->add_key();
    }
    first.write(QStringLiteral("config.json"), service.config_json("auto"));
    // In "hotkey" mode the second program records the clipboard image but waits for `--analyze`
    // before sending it.
    second.write(QStringLiteral("config.json"), service.config_json("hotkey"));
    service.push(Reply::answer("Seen by the first."));
    service.push(Reply::answer("Seen by the second."));

    OrvelleProcess first_app(first.path());
    OrvelleProcess second_app(second.path());
    // Both programs have to be listening before the image is put on the clipboard, so that both
    // see it.
    ASSERT_TRUE(first_app.wait_for_line(QStringLiteral("Starting key listener")));
    ASSERT_TRUE(second_app.wait_for_line(QStringLiteral("Starting key listener")))
        << second_app.transcript().toStdString();

    put_png_on_clipboard(kScreenshot);
    // At this point only the "auto" program has opened a prompt window.
    QString prompt_window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
    ASSERT_FALSE(prompt_window.isEmpty()) << first_app.transcript().toStdString();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(first_app.wait_for_line(QStringLiteral("Displaying Result: Seen by the first.")))
        << first_app.transcript().toStdString();
    // Zero follow-ups: the entry counts as done once its conversation no longer ends with a user
    // message.
    const std::optional<HistoryEntry> first_entry =
        wait_for_entry(first.file_path(kHistoryFile), 0);
    ASSERT_TRUE(first_entry.has_value()) << first_app.transcript().toStdString();
    EXPECT_EQ(first_entry->transcript, QStringLiteral("Seen by the first."));

    // The second program has the same image recorded; asked, it analyses it.
    ASSERT_TRUE(
        wait_until([&] { return find_windows(QStringLiteral("请选择分析类型")).isEmpty(); }));
    // Run with the second folder, `--analyze` asks the program running there to analyse the image
    // it recorded.
    const CommandRun command = run_orvelle(second.path(), {QStringLiteral("--analyze")});
    ASSERT_EQ(command.exit_code, 0) << command.describe().toStdString();
    prompt_window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
    ASSERT_FALSE(prompt_window.isEmpty()) << second_app.transcript().toStdString();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(second_app.wait_for_line(QStringLiteral("Displaying Result: Seen by the second.")))
        << second_app.transcript().toStdString();
    const std::optional<HistoryEntry> second_entry =
        wait_for_entry(second.file_path(kHistoryFile), 0);
    ASSERT_TRUE(second_entry.has_value()) << second_app.transcript().toStdString();
    EXPECT_EQ(second_entry->transcript, QStringLiteral("Seen by the second."));

    // Still exactly one entry in the first file (wait_for_entry wants one), its own.
    const std::optional<HistoryEntry> first_again =
        wait_for_entry(first.file_path(kHistoryFile), 0);
    ASSERT_TRUE(first_again.has_value());
    EXPECT_EQ(first_again->transcript, QStringLiteral("Seen by the first."));
    // Both programs are stopped, and each has to exit with code 0.
    for (OrvelleProcess* app : {&first_app, &second_app}) {
        app->terminate();
        EXPECT_EQ(app->wait_for_exit(), 0) << app->transcript().toStdString();
    }
}

}  // namespace
}  // namespace orvelle
