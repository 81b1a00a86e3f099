// The whole road in the real program: a screenshot copied with xclip, the
// prompt window, Enter, the request to the fake service on loopback, the
// result window, a follow-up typed with real key presses, and the copied
// transcript read back from the X clipboard.
#include "fake_service/fake_service.h"
#include "storage/prompt_file.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>
#include <QImage>
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

namespace orvelle {
namespace {

using namespace test;

}  // namespace
}  // namespace orvelle

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace orvelle {
namespace {

using namespace test;

// The same 1920 × 1080 screenshot every test copies.
const QString kScreenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png");

// Each test starts its own program against this folder and fake service; SetUp writes the config
// before any start.
class AnalysisRoad : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        folder_.write(QStringLiteral("config.json"), service_.config_json("auto"));
    }

    // Starts the program and copies the screenshot; returns the prompt window.
    QString copy_screenshot_and_wait_for_prompt_window(OrvelleProcess& app) {
        // EXPECT rather than ASSERT, since an ASSERT cannot return a value; callers check the
        // returned window with ASSERT_FALSE.
        EXPECT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
            << app.transcript().toStdString();
        put_png_on_clipboard(kScreenshot);
        const QString found = wait_for_window_titled(QStringLiteral("请选择分析类型"));
        EXPECT_FALSE(found.isEmpty()) << app.transcript().toStdString();
        return found;
    }

    // The window is focused and synced before the keys so they cannot land elsewhere.
    static void press_in(const QString& window, const QStringList& keys) {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool(QStringList{QStringLiteral("key")} + keys);
    }

    // Copies the screenshot and presses Enter in the prompt window.
    void start_analysis(OrvelleProcess& app) {
        const QString prompt_window = copy_screenshot_and_wait_for_prompt_window(app);
        ASSERT_FALSE(prompt_window.isEmpty());
        press_in(prompt_window, {QStringLiteral("Return")});
    }

    // Every "Displaying Result: " line so far, without the prefix.
    static QStringList shown_results(OrvelleProcess& app) {
        // Only the part of each matching line after the prefix is kept; an answer that spans lines
        // shows here only up to its first line break.
        const QString prefix = QStringLiteral("Displaying Result: ");
        QStringList shown;
        for (const QString& line : app.lines()) {
            if (line.startsWith(prefix)) shown.append(line.mid(prefix.size()));
        }
        return shown;
    }

    // The one result line, once written (its answer may span lines).
    static QString wait_for_shown_result(OrvelleProcess& app,
                                         std::chrono::milliseconds timeout = 15s) {
        // The lines are joined with line breaks, so everything from the first prefix to the end of
        // output is returned; if the timeout passes it returns an empty string and the caller's
        // comparison fails.
        const QString prefix = QStringLiteral("Displaying Result: ");
        QString shown;
        wait_until(
            [&] {
                const QString out = app.lines().join(QLatin1Char('\n'));
                const qsizetype at = out.indexOf(prefix);
                if (at < 0) return false;
                shown = out.mid(at + prefix.size());
                return true;
            },
            timeout);
        return shown;
    }

    // Presses "复制结果" until the clipboard holds `expected`; returns what it
    // last held. The keyboard goes there from the entry (back past the
    // transcript and "关闭(Esc)": forwards the way depends on whether "发送" is
    // enabled) unless it is there already from an earlier copy.
    static QString copy_until(const QString& result_window, const QString& expected,
                              bool from_entry = true) {
        // Three Shift+Tabs from the entry reach the copy button; then the clipboard is read, and
        // while it differs from `expected` space presses the button again, for up to fifteen
        // seconds.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), result_window});
        if (from_entry) {
            xdotool({QStringLiteral("key"), QStringLiteral("shift+Tab"),
                     QStringLiteral("shift+Tab"), QStringLiteral("shift+Tab")});
        }
        QString copied;
        wait_until(
            [&] {
                try {
                    // Reading throws while the clipboard holds no text, for instance still the
                    // screenshot; that counts as empty.
                    copied = read_clipboard_text();
                } catch (const std::exception&) {
                    copied.clear();
                }
                if (copied == expected) return true;
                xdotool({QStringLiteral("key"), QStringLiteral("space")});
                return false;
            },
            15s);
        return copied;
    }

    TempResourceFolder folder_;
    FakeService service_;
};

TEST_F(AnalysisRoad, FromCopiedScreenshotToCopiedTranscript) {
    // The first answer comes half a second late so the waiting window is seen; the second answers
    // the follow-up.
    service_.push(Reply::answer("A terminal and a clock.").after_ms(500));
    service_.push(Reply::answer("The clock shows ten past ten."));
    OrvelleProcess app(folder_.path());
    const QString prompt_window = copy_screenshot_and_wait_for_prompt_window(app);
    ASSERT_FALSE(prompt_window.isEmpty());

    press_in(prompt_window, {QStringLiteral("Return")});
    EXPECT_FALSE(wait_for_window_titled(QStringLiteral("分析中")).isEmpty())
        << "the waiting window shows while the service thinks";
    // Once Enter is pressed the prompt window must already be gone.
    EXPECT_TRUE(find_windows(QStringLiteral("请选择分析类型")).isEmpty());

    // The service gets the whole screenshot and the first default prompt.
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app.transcript().toStdString();
    // The prompt is the first content item; the second carries the image, decoded here from Base64
    // back into a PNG.
    const auto analysis = nlohmann::json::parse(service_.requests().at(0).body);
    const auto& content = analysis.at("messages").at(0).at("content");
    EXPECT_EQ(QString::fromStdString(content.at(0).at("text").get<std::string>()),
              default_prompts().first());
    const QImage sent = QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(content.at(1).at("image_url").at("url"))),
        "PNG");
    // Both images are converted to RGB32 so only the pixels are compared, not the format the PNG
    // was stored in.
    EXPECT_EQ(sent.convertToFormat(QImage::Format_RGB32),
              QImage(kScreenshot).convertToFormat(QImage::Format_RGB32));

    const QString result_window = wait_for_window_titled(QStringLiteral("AI图片识别结果"));
    ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("Displaying Result: A terminal and a clock.")));
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("分析中")).isEmpty(); }));

    // Coming to the window puts the keyboard in the entry; type and send.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), result_window});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
             QStringLiteral("What time is it?")});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(2, 15s)) << app.transcript().toStdString();
    // The follow-up carries the first answer as a system message and the typed question as the
    // user message, with no image.
    EXPECT_EQ(nlohmann::json::parse(service_.requests().at(1).body).at("messages"),
              nlohmann::json::parse(R"([
                  {"role": "system", "content": "A terminal and a clock."},
                  {"role": "user", "content": "What time is it?"}])"));

    // From the entry, two tabs reach "复制结果"; space presses it. Pressed
    // again until the answer is in, since it may still be on its way.
    xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab")});
    // The copy holds the first answer, then "User: " with the question and a blank line, then "AI:
    // " with the answer and a blank line.
    const QString expected = QStringLiteral(
        "A terminal and a clock.\nUser: What time is it?\n\nAI: The clock shows ten past ten.\n\n");
    QString copied;
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                copied = read_clipboard_text();
            } catch (const std::exception&) {
                copied.clear();  // still the screenshot: no text to read
            }
            if (copied == expected) return true;
            xdotool({QStringLiteral("key"), QStringLiteral("space")});
            return false;
        },
        15s))
        << copied.toStdString();

    // Escape closes the result window.
    press_in(result_window, {QStringLiteral("Escape")});
    EXPECT_TRUE(
        wait_until([] { return find_windows(QStringLiteral("AI图片识别结果")).isEmpty(); }));
    // The program must exit with status 0 once terminated.
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

// One error reply; with no fixed text the test only requires that something non-blank is shown.
struct ServiceError {
    const char* name;
    Reply reply;
    std::optional<QString> text;  // the exact text, when it is a fixed one
};

void PrintTo(const ServiceError& error, std::ostream* out) { *out << error.name; }

class AnalysisRoadError : public AnalysisRoad, public testing::WithParamInterface<ServiceError> {};

TEST_P(AnalysisRoadError, ShowsTheTextForTheErrorInTheResultWindow) {
    // Every request gets this error reply.
    service_.set_default(GetParam().reply);
    OrvelleProcess app(folder_.path());
    const QString prompt_window = copy_screenshot_and_wait_for_prompt_window(app);
    ASSERT_FALSE(prompt_window.isEmpty());
    press_in(prompt_window, {QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app.transcript().toStdString();
    ASSERT_FALSE(wait_for_window_titled(QStringLiteral("AI图片识别结果")).isEmpty())
        << app.transcript().toStdString();
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("分析中")).isEmpty(); }));

    const QString prefix = QStringLiteral("Displaying Result: ");
    QString shown;
    // The last matching line wins; `shown` stays a null string until one is found, so isNull tells
    // "no line yet" apart from an empty result.
    ASSERT_TRUE(wait_until([&] {
        for (const QString& line : app.lines()) {
            if (line.startsWith(prefix)) shown = line.mid(prefix.size());
        }
        return !shown.isNull();
    })) << app.transcript().toStdString();
    if (GetParam().text) {
        EXPECT_EQ(shown, *GetParam().text);
    } else {
        EXPECT_FALSE(shown.trimmed().isEmpty()) << app.transcript().toStdString();
    }
    // The transcript must never contain "test-key".
    EXPECT_FALSE(app.transcript().contains(QStringLiteral("test-key")))
        << "the key leaked: " << app.transcript().toStdString();
}

// The 400 reply with code 1301 expects the fixed refusal text; the 500 and 429 replies only need
// some non-blank text.
INSTANTIATE_TEST_SUITE_P(
    Errors, AnalysisRoadError,
    testing::Values(
        ServiceError{"Refusal", Reply::error(400, "1301", "contentFilter"), kRefusalText},
        ServiceError{"ServerError", Reply::error(500, "500", "internal error"), std::nullopt},
        ServiceError{"RateLimit", Reply::error(429, "1302", "too many requests"), std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle

namespace orvelle {
namespace {

// The model's thinking must appear neither in the transcript nor in the copy.
const std::string kThought = "先看看左上角的终端";

// An answer arriving in pieces: the result window opens while the service
// still writes (held until released here), the line is written once, with
// the whole answer, and neither the model's thinking nor its box markers
// show anywhere.
TEST_F(AnalysisRoad, TheResultWindowFillsWhileTheAnswerArrives) {
    // Pieces come every 30 ms and stop at hold() until release(); the closing marker is split over
    // two pieces, so it has to be removed even when it arrives in parts.
    service_.push(Reply::stream_of(EventStream()
                                       .every_ms(30)
                                       .thinking(kThought)
                                       .thinking("，再看编辑器。")
                                       .text("<|begin_of_box|>## 图片分析\n\n")
                                       .text("左边是**终端**，")
                                       .hold()
                                       .text("右边是编辑器。\n\n| 区域 | 内容 |\n|---|---|\n")
                                       .text("| 终端 | make |<|end_")
                                       .text("of_box|>")
                                       .finish()
                                       .done()));
    OrvelleProcess app(folder_.path());
    start_analysis(app);
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app.transcript().toStdString();
    // The analysis request asks for a streamed answer.
    EXPECT_TRUE(nlohmann::json::parse(service_.requests().at(0).body).at("stream").get<bool>());

    const QString result_window = wait_for_window_titled(QStringLiteral("AI图片识别结果"));
    ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
    // The first stream is not over yet, so the window opened before the answer was complete.
    EXPECT_FALSE(service_.streams().at(0).over) << "open while the answer still arrives";
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("分析中")).isEmpty(); }));
    EXPECT_TRUE(shown_results(app).isEmpty()) << "no line before the answer is whole";

    // What arrived before the hold, without the opening box marker; the copy of an unfinished
    // answer ends in one line break.
    const QString partial = QStringLiteral("## 图片分析\n\n左边是**终端**，");
    EXPECT_EQ(copy_until(result_window, partial + "\n"), partial + "\n")
        << "the copy holds what has arrived";

    service_.release();
    const QString whole =
        partial + QStringLiteral("右边是编辑器。\n\n| 区域 | 内容 |\n|---|---|\n| 终端 | make |");
    EXPECT_EQ(wait_for_shown_result(app), whole) << app.transcript().toStdString();
    // The keyboard is still on the copy button from the last copy, so no Shift+Tabs are sent.
    EXPECT_EQ(copy_until(result_window, whole + "\n", /*from_entry=*/false), whole + "\n");
    // The result line is written exactly once, with the whole answer.
    EXPECT_EQ(shown_results(app).size(), 1);
    // Both the program's output and the final copy are checked for box markers and thinking.
    const QString everything = app.transcript() + read_clipboard_text();
    EXPECT_FALSE(everything.contains(QStringLiteral("<|"))) << everything.toStdString();
    EXPECT_FALSE(everything.contains(QString::fromStdString(kThought))) << everything.toStdString();

    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

// A follow-up answer streams into the transcript after "AI: ".
TEST_F(AnalysisRoad, AFollowUpAnswerArrivesInPieces) {
    // The first answer streams in two pieces 20 ms apart.
    service_.push(Reply::streamed_answer({"一只猫", "坐在垫子上。"}, 20));
    service_.push(Reply::stream_of(EventStream()
                                       .every_ms(20)
                                       .text("是")
                                       .text("橘猫")
                                       .hold()
                                       .text("，三岁。")
                                       .finish()
                                       .done()));
    OrvelleProcess app(folder_.path());
    start_analysis(app);
    const QString result_window = wait_for_window_titled(QStringLiteral("AI图片识别结果"));
    ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
    ASSERT_EQ(wait_for_shown_result(app), QStringLiteral("一只猫坐在垫子上。"));

    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), result_window});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
             QStringLiteral("What cat?")});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(2, 15s)) << app.transcript().toStdString();
    // Waits until two steps of the second stream have been sent, so "是橘猫" is in the transcript
    // before the first copy.
    ASSERT_TRUE(service_.wait_for_steps_sent(2));
    const QString before = QStringLiteral("一只猫坐在垫子上。\nUser: What cat?\n\nAI: 是橘猫");
    // Before release the copy ends in one line break after the partial answer.
    EXPECT_EQ(copy_until(result_window, before + "\n"), before + "\n");
    service_.release();
    // Once the answer is finished the copy ends with a blank line after it.
    const QString after = before + QStringLiteral("，三岁。\n\n");
    EXPECT_EQ(copy_until(result_window, after, /*from_entry=*/false), after);
}

TEST_F(AnalysisRoad, ClosingTheResultWindowMidAnswerStopsTheTransfer) {
    service_.push(Reply::stream_of(EventStream()
                                       .every_ms(20)
                                       .text("写到")
                                       .text("一半")
                                       .hold()
                                       .text("没人看")
                                       .finish()
                                       .done()));
    OrvelleProcess app(folder_.path());
    start_analysis(app);
    const QString result_window = wait_for_window_titled(QStringLiteral("AI图片识别结果"));
    ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
    // Escape is pressed while the stream is held after its first two pieces.
    ASSERT_TRUE(service_.wait_for_steps_sent(2));
    press_in(result_window, {QStringLiteral("Escape")});
    // The fake service must see the program close the connection.
    EXPECT_TRUE(service_.wait_for_client_closed()) << "the program left the connection";
    EXPECT_TRUE(
        wait_until([] { return find_windows(QStringLiteral("AI图片识别结果")).isEmpty(); }));
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
    // The answer never finished, so no result line may have been written and nothing may appear on
    // standard error.
    EXPECT_TRUE(shown_results(app).isEmpty()) << app.transcript().toStdString();
    EXPECT_EQ(app.standard_error(), QString()) << "no error line";
}

// `shown` is the whole result text; `wait` is how long to wait for it, 15 s unless the row sets
// more.
struct Ending {
    const char* name;
    Reply reply;
    QString shown;  // the whole "Displaying Result: " text
    std::chrono::milliseconds wait = 15s;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class AnalysisEnding : public AnalysisRoad, public testing::WithParamInterface<Ending> {};

TEST_P(AnalysisEnding, ShowsTheAnswerAsItEnded) {
    service_.push(GetParam().reply);
    OrvelleProcess app(folder_.path());
    start_analysis(app);
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app.transcript().toStdString();
    const QString result_window = wait_for_window_titled(QStringLiteral("AI图片识别结果"));
    ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
    // The row's own wait is used, so the stalled case has time to hit its limit.
    EXPECT_EQ(wait_for_shown_result(app, GetParam().wait), GetParam().shown)
        << app.transcript().toStdString();
    // The copy is the shown text plus one line break.
    EXPECT_EQ(copy_until(result_window, GetParam().shown + "\n"), GetParam().shown + "\n");
    EXPECT_EQ(shown_results(app).size(), 1);
}

// Three pieces of an answer, 20 ms apart, and nothing after them yet.
EventStream three_pieces() {
    // Pieces 20 ms apart with no ending, so each row chooses how the stream ends.
    EventStream events;
    events.every_ms(20).text("## 分析\n\n").text("第一段").text("写到这里");
    return events;
}
// The three pieces joined, what the window holds when the stream stops.
const QString kPiecesText = QStringLiteral("## 分析\n\n第一段写到这里");

// A "sensitive" finish shows the refusal text; a cut connection, a "length" finish and a stall
// each keep the arrived text and add their own note; a whole answer shows as sent.
INSTANTIATE_TEST_SUITE_P(
    Streams, AnalysisEnding,
    testing::Values(
        Ending{"RefusedMidAnswer", Reply::stream_of(three_pieces().finish("sensitive").done()),
               kRefusalText},
        Ending{"CutOff", Reply::stream_of(three_pieces().then_cut()), kPiecesText + kCutNote},
        Ending{"LengthLimit", Reply::stream_of(three_pieces().finish("length").done()),
               kPiecesText + kLengthNote},
        // The stall limit is half a minute.
        Ending{"Stalled", Reply::stream_of(three_pieces().then_stall()), kPiecesText + kStalledNote,
               60s},
        Ending{"NotStreamed", Reply::answer("整段到达的答案"), QStringLiteral("整段到达的答案")}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle
