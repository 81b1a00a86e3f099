// The event reader on its own: bytes in pieces of any size become the
// answer's text, its thinking, and how the stream ended; the marker filter
// takes the model's box markers out wherever they are split.
#include "vision/event_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvelle {
namespace {

using State = AnswerStreamReader::State;

// One event as the vendor writes it, with the given delta.
std::string chunk(const std::string& delta_members, const std::string& finish = "") {
    // Builds one event in the vendor's streaming form: a "data: " line holding a JSON object whose
    // single choice carries a delta, then a blank line that ends the event. The delta always has
    // role "assistant"; `delta_members` is pasted in after a comma as raw JSON, and a non-empty
    // `finish` becomes a "finish_reason" member beside the delta. For example,
    // chunk(R"("content":"a")") yields a delta of {"role":"assistant","content":"a"}.
    return R"(data: {"id":"20251215","created":1765790000,"model":"glm-4.5v","choices":[{"index":0,"delta":{"role":"assistant")" +
           (delta_members.empty() ? std::string() : "," + delta_members) + "}" +
           (finish.empty() ? std::string() : R"(,"finish_reason":")" + finish + "\"") + "}]}\n\n";
}

// The text goes into the JSON string unescaped, so callers write JSON escapes themselves: "\\n" in
// the C++ source is a JSON \n, which the reader should turn into a real newline.
std::string text_event(const std::string& text) { return chunk(R"("content":")" + text + "\""); }
std::string thinking_event(const std::string& text) {
    return chunk(R"("reasoning_content":")" + text + "\"");
}

// Everything one read produces, in one value. The defaulted == lets a single EXPECT_EQ compare a
// split read against the whole read, member by member.
struct Outcome {
    std::string text;        // reader.text() after close()
    std::string pieces;      // what on_text got, joined
    int thinking_calls = 0;  // on_thinking calls
    State state = State::reading;
    std::string finish_reason;
    std::string error_code;
    bool feed_said_stop = false;

    bool operator==(const Outcome&) const = default;
};

// Googletest finds this PrintTo by argument-dependent lookup, so a failed comparison prints every
// member instead of raw bytes. The state is printed as its integer value.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{text=\"" << o.text << "\", pieces=\"" << o.pieces
        << "\", thinking=" << o.thinking_calls << ", state=" << int(o.state)
        << ", finish=" << o.finish_reason << ", error=" << o.error_code
        << ", stop=" << o.feed_said_stop << "}";
}

// Reads `stream` fed in the given pieces; `complete` says whether the body
// ended properly (end_of_body) or broke off.
Outcome read(const std::vector<std::string_view>& pieces, bool complete = true) {
    Outcome outcome;
    // The text callback's pieces are joined so they can be checked against text(). The thinking
    // callback gets no argument, so only its calls are counted.
    AnswerStreamReader reader([&](std::string_view piece) { outcome.pieces += piece; },
                              [&] { ++outcome.thinking_calls; });
    for (const std::string_view piece : pieces) {
        // A false return means the reader wants no more input, because the stream has ended or is
        // damaged. The remaining pieces are dropped, as a network feeder would drop them, and that
        // is recorded.
        if (!reader.feed(piece)) {
            outcome.feed_said_stop = true;
            break;
        }
    }
    // end_of_body is only called when the body ended properly. close() is always called, and it is
    // what releases any text the marker filter still holds.
    if (complete) reader.end_of_body();
    reader.close();
    // These are read after close() so the result includes any text that was held back at the end.
    outcome.text = reader.text();
    outcome.state = reader.state();
    outcome.finish_reason = reader.finish_reason();
    outcome.error_code = reader.error_code();
    return outcome;
}

Outcome read_whole(const std::string& stream, bool complete = true) {
    return read({stream}, complete);
}

struct ReaderCase {
    const char* name;
    std::string stream;
    std::string text;
    State state;
    std::string finish_reason = "";
    std::string error_code = "";
    int thinking_calls = 0;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class EventReader : public testing::TestWithParam<ReaderCase> {};

// The same outcome however the bytes are split: whole, in two pieces at
// every boundary, and byte by byte.
TEST_P(EventReader, GivesTheSameOutcomeHoweverTheBytesAreSplit) {
    // The whole-stream read is checked against the case first. Every split read is then compared
    // with that whole read, not with the case, so any difference caused by the split shows up.
    const ReaderCase& c = GetParam();
    const Outcome whole = read_whole(c.stream);
    EXPECT_EQ(whole.text, c.text);
    EXPECT_EQ(whole.pieces, c.text);
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(whole.finish_reason, c.finish_reason);
    EXPECT_EQ(whole.error_code, c.error_code);
    EXPECT_EQ(whole.thinking_calls, c.thinking_calls);

    const std::string_view all = c.stream;
    // Starting at 1 and stopping before size() keeps both pieces non-empty. Empty pieces are
    // covered by the recorded-stream test.
    for (std::size_t at = 1; at < all.size(); ++at) {
        EXPECT_EQ(read({all.substr(0, at), all.substr(at)}), whole) << "split at " << at;
    }
    std::vector<std::string_view> bytes;
    // Each piece is a single byte, so every multi-byte UTF-8 character and every "\r\n" pair is
    // also cut.
    for (std::size_t at = 0; at < all.size(); ++at) bytes.push_back(all.substr(at, 1));
    EXPECT_EQ(read(bytes), whole) << "byte by byte";
}

// A final event with empty content and finish_reason "stop". It adds no text and only sets how the
// stream ended.
const std::string kFinish = chunk(R"("content":"")", "stop");
const std::string kDone = "data: [DONE]\n\n";

// Puts '\r' before every newline character. The JSON escape "\\n" is a backslash followed by 'n',
// not a newline, so only real line ends change and the answer text stays the same.
std::string crlf(std::string stream) {
    std::string out;
    for (const char c : stream) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Cases worth knowing: a stream whose body ends before any finish or [DONE] stays in `reading`
// with its text kept. An error event stops the reading, and text after it is not counted. An error
// code is kept only when it looks like a code, whether it came as a string or a number. A data
// line that is not a JSON object makes the stream `unreadable`, while unknown fields, events
// without choices and non-text content parts are skipped. Each case is named so failures and test
// names say which stream broke.
INSTANTIATE_TEST_SUITE_P(
    Streams, EventReader,
    testing::Values(
        ReaderCase{"pieces_in_order", text_event("你好，") + text_event("世界。") + kFinish + kDone,
                   "你好，世界。", State::done, "stop"},
        ReaderCase{"crlf_line_ends",
                   crlf(text_event("第一行\\n第二行") + text_event("。") + kFinish + kDone),
                   "第一行\n第二行。", State::done, "stop"},
        ReaderCase{"lone_cr_line_ends",
                   "data: {\"choices\":[{\"delta\":{\"content\":\"甲\"}}]}\r\rdata: [DONE]\r\r",
                   "甲", State::done},
        ReaderCase{"comments_skipped",
                   ": keep-alive\n\n" + text_event("甲") + ":ping\n" + text_event("乙") + ": \n" +
                       kFinish + kDone,
                   "甲乙", State::done, "stop"},
        ReaderCase{"done_ends_the_stream_later_bytes_ignored",
                   text_event("前") + kDone + text_event("后") + "garbage\n\n", "前", State::done},
        ReaderCase{
            "unknown_fields_and_members_ignored",
            "event: message\nid: 7\nretry: 3000\n" + text_event("甲") +
                R"(data: {"choices":[{"index":0,"delta":{"content":"乙","tool_calls":[]},"logprobs":null}],"web_search":[{"x":1}]})"
                "\n\n"
                R"(data: {"id":"u","usage":{"prompt_tokens":9}})"
                "\n\n"
                R"(data: {"choices":[]})"
                "\n\n" +
                kFinish + kDone,
            "甲乙", State::done, "stop"},
        ReaderCase{"data_without_space_and_in_two_lines",
                   "data:{\"choices\":[{\"delta\":\ndata: {\"content\":\"合\"}}]}\n\n" + kDone,
                   "合", State::done},
        ReaderCase{
            "content_as_text_parts",
            R"(data: {"choices":[{"delta":{"content":[{"type":"text","text":"部"},{"type":"image_url"},{"type":"text","text":"分"}]}}]})"
            "\n\n" +
                kDone,
            "部分", State::done},
        ReaderCase{"thinking_reported_never_in_the_text",
                   thinking_event("先看图") + thinking_event("再想想") + text_event("答案") +
                       thinking_event("晚到的思考") + kFinish + kDone,
                   "答案", State::done, "stop", "", 2},
        ReaderCase{"box_markers_removed_also_split_across_events",
                   text_event("<|begin_of_b") + text_event("ox|>图中") + text_event("是猫<|end_") +
                       text_event("of_box|>") + kFinish + kDone,
                   "图中是猫", State::done, "stop"},
        ReaderCase{"error_event_after_text",
                   text_event("一半") +
                       R"(data: {"error":{"code":"1302","message":"rate limited"}})"
                       "\n\n" +
                       text_event("不算"),
                   "一半", State::error, "", "1302"},
        ReaderCase{"error_event_numeric_code",
                   R"(data: {"error":{"code":1301,"message":"sensitive"}})"
                   "\n\n",
                   "", State::error, "", "1301"},
        ReaderCase{"error_code_that_is_not_a_code_left_out",
                   R"(data: {"error":{"code":"<script>alert(1)</script>"}})"
                   "\n\n",
                   "", State::error},
        ReaderCase{"data_line_not_json_stops_reading",
                   text_event("前") + "data: this is not json\n\n" + text_event("后") + kDone, "前",
                   State::unreadable},
        ReaderCase{"data_line_json_but_not_an_object", text_event("前") + "data: 42\n\n" + kDone,
                   "前", State::unreadable},
        ReaderCase{"sensitive_finish", text_event("不该留") + chunk("", "sensitive") + kDone,
                   "不该留", State::done, "sensitive"},
        ReaderCase{"length_finish", text_event("很长") + chunk("", "length") + kDone, "很长",
                   State::done, "length"},
        ReaderCase{"finish_without_done_is_whole_at_the_end", text_event("完") + kFinish, "完",
                   State::done, "stop"},
        ReaderCase{"last_line_without_its_line_end", text_event("尾") + "data: [DONE]", "尾",
                   State::done},
        ReaderCase{"body_ends_before_any_end", text_event("断") + text_event("了"), "断了",
                   State::reading},
        ReaderCase{"only_done", kDone, "", State::done}),
    [](const auto& info) { return info.param.name; });

// A stream recorded from a thinking vision model, its events written as the
// service splits them, cut at every byte boundary into two reads.
TEST(EventReader, RecordedStreamGivesTheSameAnswerWhereverItIsCut) {
    // The leading comment line is written with "\r\n" directly, and the events go through crlf().
    // The whole stream therefore uses CRLF line ends, and the final event also carries usage
    // figures that the reader must ignore.
    const std::string recorded =
        ": connected\r\n\r\n" +
        crlf(thinking_event("用户给了一张截图，") + thinking_event("我需要描述内容。") +
             text_event("<|begin_of_box|>") + text_event("## 图片分析\\n\\n") +
             text_event("这是一张**桌面**截图，包含：\\n\\n- 终端") +
             text_event("窗口\\n- 浏览器\\n\\n```c\\nint main(void);\\n```") +
             text_event("<|end_of_box|>")) +
        crlf(
            R"(data: {"id":"20251215","created":1765790000,"model":"glm-4.5v","choices":[{"index":0,"finish_reason":"stop","delta":{"role":"assistant","content":""}}],"usage":{"prompt_tokens":1530,"completion_tokens":96,"total_tokens":1626}})"
            "\n\n"
            "data: [DONE]\n\n");
    // The expected answer has the JSON "\\n" escapes turned into newlines. Both box markers and
    // both thinking events are gone from it.
    const std::string answer =
        "## 图片分析\n\n这是一张**桌面**截图，包含：\n\n- 终端窗口\n- 浏览器\n\n```c\nint "
        "main(void);\n```";
    const std::string_view all = recorded;
    // Unlike the parameterised test, the cut runs from 0 to size() inclusive, so one of the two
    // pieces is empty at each end; feeding an empty piece must change nothing. ASSERT stops at the
    // first bad cut rather than reporting hundreds.
    for (std::size_t at = 0; at <= all.size(); ++at) {
        const Outcome outcome = read({all.substr(0, at), all.substr(at)});
        ASSERT_EQ(outcome.text, answer) << "cut at " << at;
        ASSERT_EQ(outcome.pieces, answer) << "cut at " << at;
        ASSERT_EQ(outcome.state, State::done) << "cut at " << at;
        ASSERT_EQ(outcome.finish_reason, "stop") << "cut at " << at;
        ASSERT_EQ(outcome.thinking_calls, 2) << "cut at " << at;
    }
}

TEST(EventReader, StopsAtTheEndOrAtDamageAndSaysSoToTheFeeder) {
    // A reader built without callbacks can still be fed and queried.
    AnswerStreamReader done;
    EXPECT_TRUE(done.feed(text_event("甲")));
    // feed() returns false for the piece that holds [DONE], which tells the feeder to stop.
    EXPECT_FALSE(done.feed(kDone));
    AnswerStreamReader damaged;
    // "{oops" is not JSON, so this first feed already returns false and the reader becomes
    // unreadable.
    EXPECT_FALSE(damaged.feed("data: {oops\n\n"));
    EXPECT_EQ(damaged.state(), State::unreadable);

    // A line that never ends is not held without bound.
    AnswerStreamReader endless;
    // A data line that never ends: after one mebibyte of 'x' the reader refuses the feed rather
    // than keep buffering. Its line limit is therefore below this size.
    const std::string megabyte(1u << 20, 'x');
    EXPECT_TRUE(endless.feed("data: "));
    EXPECT_FALSE(endless.feed(megabyte));
    EXPECT_EQ(endless.state(), State::unreadable);
}

TEST(EventReader, ABrokenOffStreamKeepsItsTextIncludingAHeldBackMarkerStart) {
    // "<|begin" may yet become a marker; once the stream is over it is text.
    const Outcome outcome = read_whole(text_event("a <|begin"), /*complete=*/false);
    // With no end_of_body the state stays `reading`, yet close() still hands over the held-back
    // "<|begin" as ordinary text.
    EXPECT_EQ(outcome.state, State::reading);
    EXPECT_EQ(outcome.text, "a <|begin");
    EXPECT_EQ(outcome.pieces, "a <|begin");
}

// Each text is cut at every pair of points first <= second, giving three pieces that may be empty,
// and every result must equal the unsplit one. In "<<|begin_of_box|>" the first '<' is released
// once the second '<' starts a candidate marker. In the nested case the inner marker is removed,
// and the outer halves that join up are kept as plain text, because removal happens in one pass.
TEST(BoxMarkerFilter, TakesOutMarkersSplitAnywhereAndKeepsEverythingElse) {
    struct Case {
        std::string text;
        std::string shown;
    };
    for (const Case& c : {
             Case{"<|begin_of_box|>答案<|end_of_box|>", "答案"},
             Case{"前<|begin_of_box|>中<|end_of_box|>后", "前中后"},
             Case{"a < b, c <| d, <|begin_of_bo", "a < b, c <| d, <|begin_of_bo"},
             Case{"<|end_of_box|", "<|end_of_box|"},
             Case{"||<<||", "||<<||"},
             Case{"<<|begin_of_box|>", "<"},
             // Nested, absurd: taken out as written, the same however split.
             Case{"<|begin_of_<|end_of_box|>box|>x", "<|begin_of_box|>x"},
         }) {
        SCOPED_TRACE(c.text);
        for (std::size_t first = 0; first <= c.text.size(); ++first) {
            for (std::size_t second = first; second <= c.text.size(); ++second) {
                BoxMarkerFilter filter;
                // Each take() returns only the text that can no longer be part of a marker;
                // flush() releases the rest at the end.
                std::string shown = filter.take(std::string_view(c.text).substr(0, first));
                shown += filter.take(std::string_view(c.text).substr(first, second - first));
                shown += filter.take(std::string_view(c.text).substr(second));
                shown += filter.flush();
                ASSERT_EQ(shown, c.shown) << "split at " << first << " and " << second;
            }
        }
    }
}

TEST(BoxMarkerFilter, HoldsBackOnlyWhatCouldStartAMarker) {
    BoxMarkerFilter filter;
    // The trailing '<' could start a marker, so only "正文" comes out.
    EXPECT_EQ(filter.take("正文<"), "正文");
    EXPECT_EQ(filter.take("|beg"), "");
    // "<|begun" departs from every marker, so all the held text is released at once.
    EXPECT_EQ(filter.take("un"), "<|begun");
    // 'x' cannot start a marker and is released; "<|" is held back.
    EXPECT_EQ(filter.take("x<|"), "x");
    // flush() gives up the held "<|" as text and leaves nothing, so a second flush() returns
    // empty.
    EXPECT_EQ(filter.flush(), "<|");
    EXPECT_EQ(filter.flush(), "");
}

}  // namespace
}  // namespace orvelle
