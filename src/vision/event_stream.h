#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvelle {

// The markers newer GLM vision models wrap their final answer in. They are
// the model's bookkeeping, never part of the answer.
inline constexpr std::string_view kBoxBegin = "<|begin_of_box|>";
inline constexpr std::string_view kBoxEnd = "<|end_of_box|>";

// Takes the box markers out of text that arrives in pieces. A marker may be
// split across pieces, so the tail of a piece that could be the start of one
// is held back until the next piece (or the end) shows what it is. Markers
// are taken out as they stand in the text; taking one out does not make a
// new one of what is left around it.
class BoxMarkerFilter {
public:
    // The part of `piece` (after what was held back) that is certainly text.
    std::string take(std::string_view piece);
    // What is still held back, now known to be text: at the end of the answer.
    std::string flush();

private:
    std::string held_;
};

// Reads the server-sent events of a streamed chat-completions answer from
// bytes in pieces of any size, as they arrive. Knows nothing of HTTP: the
// transport feeds it.
class AnswerStreamReader {
public:
    enum class State {
        reading,     // more events may come
        done,        // "data: [DONE]", or the body ended after a finish reason
        error,       // an {"error": ...} event: error_code() says which
        unreadable,  // a data line that is not a JSON object, or too much
    };

    // The largest event (or line) held while it arrives: an answer's events
    // are a few hundred bytes; beyond this the stream is not one we can read.
    static constexpr std::size_t kMaxEventBytes = 1u << 20;
    // The longest answer taken: as for a whole answer's body, anything
    // beyond is a faulty service, and the stream counts as unreadable.
    static constexpr std::size_t kMaxTextBytes = 8u << 20;

    // `on_text` gets each piece of answer text, box markers removed, in
    // order; `on_thinking` is called for each piece of the model's reasoning
    // that arrives before any answer text. Either may be empty.
    explicit AnswerStreamReader(std::function<void(std::string_view)> on_text = {},
                                std::function<void()> on_thinking = {});

    // Reads the next bytes. Returns false once the stream has ended
    // (state() is no longer reading): later bytes would be ignored.
    bool feed(std::string_view bytes);
    // The body is complete: a last line without its line end and an event
    // without its closing blank line still count.
    void end_of_body();
    // The answer ends here, however it ended: text held back as a possible
    // marker start is passed on. Idempotent.
    void close();

    State state() const { return state_; }
    // The answer text so far, markers removed.
    const std::string& text() const { return text_; }
    // The last finish reason seen ("stop", "length", "sensitive", ...).
    const std::string& finish_reason() const { return finish_reason_; }
    // The vendor's code from an error event, when it looks like one.
    const std::string& error_code() const { return error_code_; }
    // How many events were read so far (of any kind, "[DONE]" too).
    std::size_t events_read() const { return events_read_; }

private:
    void take_line(std::string_view line);
    void dispatch();
    void take_event(std::string_view data);
    void append_text(std::string_view piece);

    std::function<void(std::string_view)> on_text_;
    std::function<void()> on_thinking_;
    BoxMarkerFilter markers_;
    State state_ = State::reading;
    std::string line_;
    std::string data_;
    bool has_data_ = false;
    bool after_cr_ = false;  // a CR ended the last line; an LF right after belongs to it
    bool closed_ = false;
    std::size_t events_read_ = 0;
    std::string text_;
    std::string finish_reason_;
    std::string error_code_;
};

// The vendor's error code ("1301", "1113", ...) when `answer` has the
// documented {"error": {"code": "..."}} shape. Anything that does not look
// like a code gives "": the service's text is not ours to echo.
std::string vendor_error_code(const nlohmann::json& answer);

}  // namespace orvelle
