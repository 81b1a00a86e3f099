/*
 * Turns a server-sent event stream of chat completion chunks into answer text. feed splits the
 * bytes into lines, take_line gathers the data fields, and dispatch hands each finished event to
 * take_event. take_event reads the errors, deltas and finish reasons. append_text passes delta
 * text through BoxMarkerFilter before storing and reporting it. end_of_body completes a stream cut
 * off mid-line, and close releases what the filter still holds. Once the state leaves reading,
 * later bytes are ignored.
 */
#include "vision/event_stream.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

namespace orvelle {
namespace {

using Json = nlohmann::json;

}  // namespace

std::string BoxMarkerFilter::take(std::string_view piece) {
    // The held tail goes first, so a marker split across pieces is matched whole.
    std::string text = std::move(held_);
    held_.clear();
    text.append(piece);
    // Left to right, markers as the model wrote them: the same result
    // however the text is split, since whether a marker starts at a place
    // depends only on the bytes from there on.
    std::string shown;
    shown.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('<', at);
        if (open == std::string::npos) {
            shown.append(text, at);
            break;
        }
        shown.append(text, at, open - at);
        const std::string_view rest = std::string_view(text).substr(open);
        // Example: "ab<|end_of_box|>cd" yields "abcd".
        if (rest.starts_with(kBoxBegin) || rest.starts_with(kBoxEnd)) {
            at = open + (rest.starts_with(kBoxBegin) ? kBoxBegin.size() : kBoxEnd.size());
        } else if (kBoxBegin.starts_with(rest) || kBoxEnd.starts_with(rest)) {
            held_ = rest;  // may yet be a marker: the next piece tells
            break;
        } else {
            shown += '<';
            at = open + 1;
        }
    }
    return shown;
}

std::string BoxMarkerFilter::flush() { return std::exchange(held_, {}); }

std::string vendor_error_code(const Json& answer) {
    if (!answer.is_object()) return {};
    const auto error = answer.find("error");
    if (error == answer.end() || !error->is_object()) return {};
    const auto code = error->find("code");
    std::string text;
    if (code != error->end() && code->is_string()) {
        text = code->get<std::string>();
    } else if (code != error->end() && code->is_number_integer()) {
        text = code->dump();
    }
    // Only codes of at most 16 letters, digits, '_', '-' or '.' pass. An integer code such as 1301
    // becomes "1301" through dump().
    const bool plain =
        text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
    return plain ? text : std::string();
}

AnswerStreamReader::AnswerStreamReader(std::function<void(std::string_view)> on_text,
                                       std::function<void()> on_thinking)
    : on_text_(std::move(on_text)), on_thinking_(std::move(on_thinking)) {}

bool AnswerStreamReader::feed(std::string_view bytes) {
    std::size_t at = 0;
    while (state_ == State::reading && at < bytes.size()) {
        // A CR ended the previous piece, so an LF opening this one completes that line end. It is
        // not an empty line that would dispatch an event early.
        if (after_cr_) {
            after_cr_ = false;
            if (bytes[at] == '\n') {
                ++at;
                continue;
            }
        }
        // CR, LF and CRLF each end a line.
        const std::size_t end = bytes.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            line_.append(bytes.substr(at));
            // The partial line waits for the next piece, but its size is checked now, so a line
            // that never ends cannot grow without limit.
            if (line_.size() > kMaxEventBytes) state_ = State::unreadable;
            break;
        }
        line_.append(bytes.substr(at, end - at));
        after_cr_ = bytes[end] == '\r';
        at = end + 1;
        if (line_.size() > kMaxEventBytes) {
            state_ = State::unreadable;
            break;
        }
        // take_line copies what it keeps into data_ before line_ is cleared.
        take_line(line_);
        line_.clear();
    }
    return state_ == State::reading;
}

void AnswerStreamReader::end_of_body() {
    if (state_ != State::reading) return;
    if (!line_.empty()) {
        take_line(line_);
        line_.clear();
    }
    // A last event without its closing blank line is still dispatched.
    if (state_ == State::reading) dispatch();
    // A body that ends after its finish reason is whole, even without the
    // closing "[DONE]" some services leave out.
    if (state_ == State::reading && !finish_reason_.empty()) state_ = State::done;
}

void AnswerStreamReader::close() {
    if (closed_) return;
    closed_ = true;
    const std::string rest = markers_.flush();
    if (!rest.empty()) {
        text_ += rest;
        if (on_text_) on_text_(rest);
    }
}

void AnswerStreamReader::take_line(std::string_view line) {
    // A blank line ends an event.
    if (line.empty()) {
        dispatch();
        return;
    }
    if (line.front() == ':') return;  // a comment: keeps idle connections open
    const std::size_t colon = line.find(':');
    // A line without a colon is a whole field name with an empty value, so a bare "data" line adds
    // an empty line to the event.
    const std::string_view name = line.substr(0, colon);
    if (name != "data") return;  // "event", "id", "retry": nothing we use
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one leading space is stripped, so any further spaces stay part of the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    // The data lines of one event are joined with '\n'.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    if (data_.size() > kMaxEventBytes) state_ = State::unreadable;
}

void AnswerStreamReader::dispatch() {
    if (!has_data_) return;
    const std::string data = std::exchange(data_, {});
    has_data_ = false;
    take_event(data);
}

void AnswerStreamReader::take_event(std::string_view data) {
    ++events_read_;
    // Checked before parsing, since "[DONE]" is not JSON.
    if (data == "[DONE]") {
        state_ = State::done;
        return;
    }
    // An event that is not a JSON object means a damaged stream: skipping it
    // could leave a gap in an answer that then looks whole.
    const Json event = Json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded() || !event.is_object()) {
        state_ = State::unreadable;
        return;
    }
    // A null "error" member does not count as an error.
    if (const auto error = event.find("error"); error != event.end() && !error->is_null()) {
        error_code_ = vendor_error_code(event);
        state_ = State::error;
        return;
    }
    const auto choices = event.find("choices");
    // Only the first choice is read.
    if (choices == event.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object()) {
        return;  // usage, or something new: nothing to show
    }
    const Json& choice = choices->front();
    if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
        if (const auto reasoning = delta->find("reasoning_content");
            reasoning != delta->end() && reasoning->is_string() &&
            !reasoning->get_ref<const std::string&>().empty()) {
            // Reasoning reports thinking only while no text has been shown, once per such event.
            if (text_.empty() && on_thinking_) on_thinking_();
        }
        if (const auto content = delta->find("content"); content != delta->end()) {
            if (content->is_string()) {
                append_text(content->get_ref<const std::string&>());
            } else if (content->is_array()) {
                for (const Json& part : *content) {
                    if (part.is_object() && part.value("type", "") == "text") {
                        if (const auto text = part.find("text");
                            text != part.end() && text->is_string()) {
                            append_text(text->get_ref<const std::string&>());
                        }
                    }
                }
            }
        }
    }
    if (const auto reason = choice.find("finish_reason");
        reason != choice.end() && reason->is_string()) {
        finish_reason_ = reason->get<std::string>();
    }
}

void AnswerStreamReader::append_text(std::string_view piece) {
    // Text arriving after close is ignored, so nothing can follow the flushed tail.
    if (piece.empty() || closed_) return;
    const std::string text = markers_.take(piece);
    // Empty when the piece was all marker, or is being held back as a possible one.
    if (text.empty()) return;
    // Example: with stored text 10 bytes short of 8 MiB, a 20-byte piece marks the stream
    // unreadable, and the piece is neither stored nor reported.
    if (text_.size() + text.size() > kMaxTextBytes) {
        state_ = State::unreadable;
        return;
    }
    text_ += text;
    if (on_text_) on_text_(text);
}

}  // namespace orvelle
