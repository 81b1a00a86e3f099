#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvelle {

// Newer GLM vision models wrap their final answer in these; never shown.
inline constexpr std::string_view kBoxBegin = "<|begin_of_box|>";
inline constexpr std::string_view kBoxEnd = "<|end_of_box|>";

// A marker may be split across pieces, so a tail that could start one is held
// back until the next piece shows what it is. Taking a marker out never makes
// a new one of what is left around it.
class BoxMarkerFilter {
public:
    std::string take(std::string_view piece);
    // At the end of the answer: what was held back is text after all.
    std::string flush();

private:
    std::string held_;
};

// Server-sent events fed in pieces of any size. Knows nothing of HTTP, so a
// test or a fuzzer can feed it directly.
class AnswerStreamReader {
public:
    enum class State {
        reading,     // more events may come
        done,        // "data: [DONE]", or the body ended after a finish reason
        error,       // an {"error": ...} event: error_code() says which
        unreadable,  // a data line that is not a JSON object, or too much
    };

    // An answer's events are a few hundred bytes; beyond this the stream is
    // not one we can read.
    static constexpr std::size_t kMaxEventBytes = 1u << 20;
    // As for a whole body: beyond this the service is faulty.
    static constexpr std::size_t kMaxTextBytes = 8u << 20;

    // `on_thinking` is called for reasoning that arrives before any answer
    // text. Either may be empty.
    explicit AnswerStreamReader(std::function<void(std::string_view)> on_text = {},
                                std::function<void()> on_thinking = {});

    // False once the stream has ended: later bytes would be ignored.
    bool feed(std::string_view bytes);
    // A last line without its line end, or an event without its blank line,
    // still counts.
    void end_of_body();
    // Passes on text held back as a possible marker start. Idempotent.
    void close();

    State state() const { return state_; }
    const std::string& text() const { return text_; }
    // The last one seen ("stop", "length", "sensitive", ...).
    const std::string& finish_reason() const { return finish_reason_; }
    const std::string& error_code() const { return error_code_; }
    // Of any kind, "[DONE]" too.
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

// "" for anything that does not look like a code ("1301", ...): the service's
// text is not ours to echo.
std::string vendor_error_code(const nlohmann::json& answer);

}  // namespace orvelle
