// Answers that arrive as server-sent events, through a real HTTP exchange
// with the fake service: the sink follows them piece by piece, the returned
// text is the answer as it is to be shown, and a cancelled request stops at
// once without a word.
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "support/captured_output.h"
#include "vision/answer_sink.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QImage>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

namespace orvelle {
namespace {

using test::EventStream;
using test::FakeService;
using test::kSecretKey;
using test::Reply;
using test::settings_for;
using test::stdout_lines;
using namespace std::chrono_literals;

// Records what the client hands over; called on the requesting thread.
class RecordingSink final : public AnswerSink {
public:
    // Thinking is counted and also recorded in `order`, so a test can check that it came before
    // any text.
    void on_thinking() override {
        ++thinking;
        order.push_back(QStringLiteral("<thinking>"));
    }
    // The hook runs after the piece is stored, so it sees a count that includes this piece. The
    // tests use it to release a held stream or to request a cancel.
    void on_text(const QString& piece) override {
        pieces.push_back(piece);
        order.push_back(piece);
        if (after_piece) after_piece(*this);
    }
    // An atomic flag, because in some tests another thread sets it while the client polls it on
    // the requesting thread.
    bool cancelled() const override { return cancel.load(); }

    // Concatenates the pieces in arrival order, which is what a viewer following the stream would
    // have shown.
    QString joined() const {
        QString all;
        for (const QString& piece : pieces) all += piece;
        return all;
    }

    std::vector<QString> pieces;
    std::vector<QString> order;
    int thinking = 0;
    std::atomic<bool> cancel{false};
    // Empty by default, in which case pieces are only recorded.
    std::function<void(RecordingSink&)> after_piece;
};

// A small solid image keeps the image request cheap to encode.
QImage small_image() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return image;
}

// Both requests, so each behaviour is seen through either road.
using Request = std::function<QString(const VisionClient&, AnswerSink*)>;
// Built once and reused. The image road sends a PNG and a prompt, and the follow-up road sends a
// two-message history. Tests loop over both so each behaviour holds for either call.
const std::vector<std::pair<const char*, Request>>& both_requests() {
    static const std::vector<std::pair<const char*, Request>> requests{
        {"image",
         [](const VisionClient& client, AnswerSink* sink) {
             return client.process_image_with_glm4v(png_within_service_limits(small_image()),
                                                    QStringLiteral("看图"), sink);
         }},
        {"follow-up",
         [](const VisionClient& client, AnswerSink* sink) {
             return client.get_ai_response(
                 {{QStringLiteral("system"), QStringLiteral("先前的回答")},
                  {QStringLiteral("user"), QStringLiteral("再说说？")}},
                 sink);
         }},
    };
    return requests;
}

TEST(StreamedAnswer, ReachesTheSinkPieceByPieceInOrderAndWholeAsTheResult) {
    const std::vector<std::string> pieces{"## 图片分析\n\n", "这是一张", "**桌面**", "截图。"};
    // Each road gets a fresh service, so the held reply and the stream records belong to one
    // request.
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        FakeService service;
        EventStream events;
        for (const std::string& piece : pieces) events.text(piece);
        // The end is held back until the last piece has reached the sink, so
        // only a client that hands pieces over as they arrive gets it at all.
        service.push(Reply::stream_of(std::move(events.hold().finish().done())));
        const VisionClient client(kSecretKey, settings_for(service));
        RecordingSink sink;
        // The stream is released only once the last piece has reached the sink. A client that
        // waited for the whole body before handing over pieces would never see the end.
        sink.after_piece = [&](RecordingSink& self) {
            if (self.pieces.size() == pieces.size()) service.release();
        };
        QString text;
        const QStringList lines = stdout_lines([&] { text = request(client, &sink); });

        // The returned text is the pieces joined unchanged, including the Markdown.
        EXPECT_EQ(text, QStringLiteral("## 图片分析\n\n这是一张**桌面**截图。"));
        ASSERT_EQ(sink.pieces.size(), pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(sink.pieces[i], QString::fromStdString(pieces[i]));
        }
        EXPECT_EQ(sink.thinking, 0);
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        // One stream, and the client did not close it early, because it read through to the end.
        ASSERT_EQ(service.streams().size(), 1u);
        EXPECT_FALSE(service.streams()[0].client_closed);
    }
}

// `set_default` serves the same reply to both requests. With a null sink the client must still
// read the stream and return the joined text.
TEST(StreamedAnswer, WithoutASinkGivesTheSameWholeAnswer) {
    FakeService service;
    service.set_default(Reply::streamed_answer({"第一段，", "第二段。"}));
    const VisionClient client(kSecretKey, settings_for(service));
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(request(client, nullptr), QStringLiteral("第一段，第二段。"));
    }
}

// `text` and `sink_text` differ where the result replaces or extends what was shown. In the
// sensitive case, for example, the sink saw `kPart` but the call returns `kRefusalText`.
struct EndingCase {
    const char* name;
    Reply reply;
    QString text;       // returned
    QString sink_text;  // the pieces the sink got, joined
    // Parts the one diagnostic line must hold; none at all when empty.
    std::vector<std::string> line;
    bool thinking = false;  // the sink heard of thinking before any text
};

// Failures name the case rather than dump its bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class StreamEnding : public testing::TestWithParam<EndingCase> {};

// A server-side error message, which must never appear on stdout.
const std::string kErrorMessage = "detail the user must not see";

TEST_P(StreamEnding, GivesTheAnswerAsItIsToBeShownAndAtMostOneLine) {
    const EndingCase& c = GetParam();
    FakeService service;
    // One default reply serves both roads, so the two requests below meet the same ending.
    service.set_default(c.reply);
    ServiceSettings settings = settings_for(service);
    // With a 0.3 s stall limit, the "0.3 s" in the expected lines matches this setting.
    settings.stall_timeout = 300ms;  // the stalls below last until the client leaves
    const VisionClient client(kSecretKey, settings);
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        RecordingSink sink;
        QString text;
        const QStringList lines = stdout_lines([&] { text = request(client, &sink); });
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(sink.joined(), c.sink_text);
        EXPECT_EQ(sink.thinking > 0, c.thinking);
        if (c.thinking) {
            EXPECT_EQ(sink.order.front(), QStringLiteral("<thinking>"));
        }
        // No piece may contain the start of a box marker, even when a marker arrives split across
        // events, so the client must hold back a partial marker until it knows what it is.
        for (const QString& piece : sink.pieces) {
            EXPECT_FALSE(piece.contains(QStringLiteral("<|"))) << piece.toStdString();
        }
        if (c.line.empty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Vision request failed: ")));
            for (const std::string& part : c.line) {
                EXPECT_TRUE(lines[0].contains(QString::fromStdString(part)))
                    << lines[0].toStdString() << " lacks " << part;
            }
        }
        // No line may carry the API key or the server's error message, whichever ending occurred.
        for (const QString& line : lines) {
            EXPECT_FALSE(line.contains(QString::fromStdString(kSecretKey)));
            EXPECT_FALSE(line.contains(QString::fromStdString(kErrorMessage)));
        }
    }
    // One request per road and two in all: a failure is reported, not retried.
    EXPECT_EQ(service.requests().size(), 2u) << "a failed request is never sent again";
}

// Wraps an event stream as a streamed reply, so the table below stays short.
Reply events(EventStream stream) { return Reply::stream_of(std::move(stream)); }

const QString kPart = QStringLiteral("已经显示的部分");

// Endings fall into groups. Thinking and keep-alive comments are reported or skipped but never
// shown as text. Box markers are removed even when split. A finish of "length", a cut or a stall
// after text keeps the text with a note, while before any text they give a fixed message. Error
// events map by code: 1301 after text gives the refusal with no line, and 1302 gives the
// rate-limit text. A non-streamed JSON answer, or JSON labelled as an event stream, is still
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Endings, StreamEnding,
    testing::Values(
        EndingCase{"thinking_reported_and_kept_out",
                   events(std::move(EventStream()
                                        .thinking("我先看看这张图")
                                        .thinking("，再想想")
                                        .text("图里是")
                                        .text("一只猫。")
                                        .finish()
                                        .done())),
                   QStringLiteral("图里是一只猫。"),
                   QStringLiteral("图里是一只猫。"),
                   {},
                   true},
        EndingCase{"box_markers_removed_also_split",
                   events(std::move(EventStream()
                                        .text("<|begin_of_")
                                        .text("box|>答")
                                        .text("案<|end_of_box|")
                                        .text(">")
                                        .finish()
                                        .done())),
                   QStringLiteral("答案"),
                   QStringLiteral("答案"),
                   {}},
        EndingCase{"crlf_comments_and_one_byte_writes",
                   events(std::move(EventStream()
                                        .crlf()
                                        .comment()
                                        .text("逐字")
                                        .comment("ping")
                                        .text("到达")
                                        .finish()
                                        .done()
                                        .write_size(1))),
                   QStringLiteral("逐字到达"),
                   QStringLiteral("逐字到达"),
                   {}},
        EndingCase{"sensitive_mid_stream_replaces_what_was_shown",
                   events(std::move(
                       EventStream().text("已经显示的").text("部分").finish("sensitive").done())),
                   kRefusalText,
                   kPart,
                   {}},
        EndingCase{
            "length_keeps_the_answer_with_a_note",
            events(std::move(EventStream().text(kPart.toStdString()).finish("length").done())),
            kPart + kLengthNote,
            kPart,
            {}},
        EndingCase{"cut_after_text_keeps_it_with_a_note",
                   events(std::move(EventStream().text(kPart.toStdString()).then_cut())),
                   kPart + kCutNote,
                   kPart,
                   {"connection broke"}},
        EndingCase{"cut_before_text",
                   events(std::move(EventStream().comment().then_cut())),
                   kNoConnectionText,
                   QString(),
                   {"no connection"}},
        EndingCase{"body_ends_without_its_end",
                   events(std::move(EventStream().text(kPart.toStdString()))),
                   kPart + kCutNote,
                   kPart,
                   {"ended before the answer did"}},
        EndingCase{"stall_after_text_keeps_it_with_a_note",
                   events(std::move(EventStream().text(kPart.toStdString()).then_stall())),
                   kPart + kStalledNote,
                   kPart,
                   {"stopped arriving", "0.3 s"}},
        EndingCase{"stall_before_text",
                   events(std::move(EventStream().thinking("想").then_stall())),
                   kTimedOutText,
                   QString(),
                   {"in time", "0.3 s"},
                   true},
        EndingCase{"error_event_before_text",
                   events(std::move(EventStream().error("1302", kErrorMessage))),
                   kRateLimitedText,
                   QString(),
                   {"error code 1302"}},
        EndingCase{
            "error_event_sensitive_after_text",
            events(std::move(EventStream().text(kPart.toStdString()).error("1301", kErrorMessage))),
            kRefusalText,
            kPart,
            {}},
        EndingCase{
            "error_event_after_text_keeps_it_with_a_note",
            events(std::move(EventStream().text(kPart.toStdString()).error("500", kErrorMessage))),
            kPart + kBrokenNote,
            kPart,
            {"error code 500"}},
        EndingCase{"data_line_not_json_after_text",
                   events(std::move(
                       EventStream().text(kPart.toStdString()).data("oops").text("后").done())),
                   kPart + kBrokenNote,
                   kPart,
                   {"cannot be read"}},
        EndingCase{"data_line_not_json_first",
                   events(std::move(EventStream().data("<html>").done())),
                   kUnreadableAnswerText,
                   QString(),
                   {"HTTP 200", "cannot be read"}},
        EndingCase{
            "only_done", events(std::move(EventStream().done())), kNoAnswerText, QString(), {}},
        EndingCase{"plain_json_answer_to_a_streaming_request",
                   Reply::answer("<|begin_of_box|>整段回答<|end_of_box|>"),
                   QStringLiteral("整段回答"),
                   QStringLiteral("整段回答"),
                   {}},
        EndingCase{"json_answer_labelled_as_an_event_stream",
                   Reply::raw(200, nlohmann::json::parse(Reply::answer("整段").body).dump(2),
                              "text/event-stream"),
                   QStringLiteral("整段"),
                   QStringLiteral("整段"),
                   {}},
        EndingCase{
            "error_status_labelled_as_an_event_stream",
            Reply::raw(429, R"({"error":{"code":"1113","message":"x"}})", "text/event-stream"),
            kRateLimitedText,
            QString(),
            {"HTTP 429", "1113"}}),
    [](const auto& info) { return info.param.name; });

TEST(StreamTimeouts, NoOverallLimitWhileEventsArriveButKeepAlivesAloneAreNoAnswer) {
    FakeService service;
    ServiceSettings settings = settings_for(service);
    // The overall limit is far below the ten events' total time, while the stall limit is far
    // above their spacing. So finishing proves the overall limit does not cut a stream that keeps
    // sending text.
    settings.total_timeout = 300ms;
    settings.stall_timeout = 3s;
    const VisionClient client(kSecretKey, settings);

    // Ten events a tenth of a second apart: well past the overall limit,
    // never near the stall limit.
    EventStream slow;
    slow.text("0").every_ms(100);
    for (int i = 1; i < 10; ++i) slow.text(std::to_string(i));
    service.push(Reply::stream_of(std::move(slow.finish().done())));
    QString text;
    QStringList lines = stdout_lines([&] {
        text = client.get_ai_response({{QStringLiteral("user"), QStringLiteral("数到九")}});
    });
    EXPECT_EQ(text, QStringLiteral("0123456789"));
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();

    // Only comments, for ten seconds: the answer never starts.
    EventStream idle;
    // 200 comments 50 ms apart last ten seconds with no text. The client must end with the
    // timed-out text and close the connection itself, rather than treat keep-alives as an answer.
    idle.every_ms(50);
    for (int i = 0; i < 200; ++i) idle.comment();
    service.push(Reply::stream_of(std::move(idle.done())));
    RecordingSink sink;
    lines = stdout_lines([&] {
        text = client.get_ai_response({{QStringLiteral("user"), QStringLiteral("在吗？")}}, &sink);
    });
    EXPECT_EQ(text, kTimedOutText);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("in time"))) << lines[0].toStdString();
    EXPECT_TRUE(service.wait_for_client_closed());
}

TEST(CancelledAnswer, StopsTheTransferWhileEventsFlowAndWritesNoLine) {
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        FakeService service;
        // 400 pieces 10 ms apart last about four seconds, so a cancel after the third piece comes
        // well before the natural end.
        std::vector<std::string> many(400, "字");
        service.push(Reply::streamed_answer(many, 10));  // four seconds of answer
        const VisionClient client(kSecretKey, settings_for(service));
        RecordingSink sink;
        sink.after_piece = [](RecordingSink& self) {
            if (self.pieces.size() == 3) self.cancel = true;
        };
        QStringList lines = stdout_lines([&] { request(client, &sink); });

        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        EXPECT_EQ(sink.pieces.size(), 3u) << "no piece after the cancel";
        EXPECT_TRUE(service.wait_for_client_closed());
        const auto progress = service.streams().back();
        // Fewer steps sent than planned shows the transfer stopped early, not that the whole
        // answer was read and thrown away.
        EXPECT_LT(progress.steps_sent, progress.steps_total);
    }
}

TEST(CancelledAnswer, StopsTheTransferWhileNothingArrives) {
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        FakeService service;
        // One piece, then a minute of silence before the rest.
        service.push(Reply::stream_of(
            std::move(EventStream().text("开头").pause_ms(60'000).text("结尾").finish().done())));
        const VisionClient client(kSecretKey, settings_for(service));
        RecordingSink sink;
        // The cancel is set only after the first piece is sent, plus a short wait. So it lands
        // while the client is blocked with no data arriving and must be noticed without a new
        // event.
        std::thread canceller([&] {
            service.wait_for_steps_sent(1);
            std::this_thread::sleep_for(100ms);  // the client is waiting now
            sink.cancel = true;
        });
        QStringList lines = stdout_lines([&] { request(client, &sink); });
        canceller.join();

        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        EXPECT_EQ(sink.joined(), QStringLiteral("开头"));
        EXPECT_TRUE(service.wait_for_client_closed());
        // One step sent means the client left during the minute-long pause instead of waiting it
        // out.
        EXPECT_EQ(service.streams().back().steps_sent, 1u) << "the pause was not waited out";
    }
}

TEST(CancelledAnswer, BeforeTheAnswerStartsSendsNothingFurther) {
    FakeService service;
    // The reply is delayed by a minute. Cancelling as soon as the request is recorded must end the
    // call before any piece and without a line, or the test would take that minute.
    service.push(Reply::streamed_answer({"不该出现"}).after_ms(60'000));
    const VisionClient client(kSecretKey, settings_for(service));
    RecordingSink sink;
    std::thread canceller([&] {
        service.wait_for_requests(1);
        sink.cancel = true;
    });
    QStringList lines = stdout_lines([&] {
        client.get_ai_response({{QStringLiteral("user"), QStringLiteral("在吗？")}}, &sink);
    });
    canceller.join();
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_TRUE(sink.pieces.empty());
}

}  // namespace
}  // namespace orvelle
