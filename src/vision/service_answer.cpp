/*
 * Turns a finished HttpResult, and for streamed answers the AnswerStreamReader, into the text
 * shown to the user, writing one log line per failure through failed. read_whole_answer maps
 * transport failures to fixed texts, then parses the body; error_answer maps a status and the
 * vendor's error code to a message. read_streamed_answer goes by the reader's state first, then by
 * the transfer's failure, and keeps any partial text with a note. status_of_code gives codes that
 * arrive without a real status a status, so they share error_answer.
 */
#include "vision/service_answer.h"

#include "base/diagnostics.h"
#include "vision/event_stream.h"
#include "vision/vision_client.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

namespace orvelle {
namespace {

using Json = nlohmann::json;

// Logs only the reason; the text is what is shown, never marked as coming from the model.
ShownAnswer failed(const QString& text, const std::string& why) {
    log_line("Vision request failed: " + why);
    return {text, false};
}

ShownAnswer failed_with_status(const QString& text, long status, const std::string& code) {
    return failed(text, "HTTP " + std::to_string(status) + ", " +
                            (code.empty() ? std::string("no error code") : "error code " + code));
}

ShownAnswer no_answer() { return {kNoAnswerText, false}; }

// The whole text goes through the filter at once, with flush appended so nothing stays inside; an
// empty result shows as no answer.
ShownAnswer from_model(const std::string& text) {
    BoxMarkerFilter markers;
    const QString shown = QString::fromStdString(markers.take(text) + markers.flush());
    if (shown.isEmpty()) return no_answer();
    return {shown, true};
}

// choices[0].message.content: a string, or (for vision models) an array of
// {"type": "text", "text": ...} parts whose texts are joined.
ShownAnswer answer_text(const Json& answer) {
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return no_answer();
    const Json& first = choices->front();
    if (!first.is_object()) return no_answer();
    // A sensitive stop is a refusal even when content is present.
    if (const auto reason = first.find("finish_reason");
        reason != first.end() && *reason == "sensitive") {
        return {kRefusalText, false};
    }
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return no_answer();
    const auto content = message->find("content");
    if (content == message->end()) return no_answer();
    if (content->is_string()) return from_model(content->get<std::string>());
    if (!content->is_array()) return no_answer();
    std::string joined;
    for (const Json& part : *content) {
        if (part.is_object() && part.value("type", "") == "text") {
            if (const auto text = part.find("text"); text != part.end() && text->is_string()) {
                joined += text->get<std::string>();
            }
        }
    }
    // Parts without any text (an image part only, say) leave nothing to show.
    return from_model(joined);
}

// The line names `status_seen` when it differs from the status the code
// stands for.
ShownAnswer error_answer(long status, const std::string& code, long status_seen = 0) {
    // Checked first, so this refusal is never logged and never reported as a rejected request.
    if (status == 400 && code == "1301") {
        // Unsafe or sensitive content: the service's own detail stays unsaid.
        return {kRefusalText, false};
    }
    // Example: a relay's 200 carrying code "1113" maps to 429, so the rate-limit text is shown
    // while the log line says HTTP 200.
    const long shown = status_seen != 0 ? status_seen : status;
    if (status == 401) return failed_with_status(kKeyRejectedText, shown, code);
    // The vendor's code for a model it does not have, and the one of the
    // services that copy OpenAI's protocol.
    if (code == "1211" || code == "model_not_found") {
        return failed_with_status(kUnknownModelText, shown, code);
    }
    if (status == 429) return failed_with_status(kRateLimitedText, shown, code);
    if (status >= 400 && status < 500) return failed_with_status(kRequestRejectedText, shown, code);
    return failed_with_status(kServiceFailedText, shown, code);
}

// An error inside a stream comes after a 200 and carries only the code.
long status_of_code(const std::string& code) {
    // The whole code must be a number: "12ab", "" or "model_not_found" give 500, and error_answer
    // still matches the last by its text. Example: "1113" gives 429, "1214" gives 400, "1300"
    // falls through to 500.
    int number = 0;
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), number);
    if (error != std::errc() || end != code.data() + code.size()) return 500;
    if (number == 1301) return 400;
    if (number >= 1000 && number < 1100) return 401;  // authentication
    if (number >= 1100 && number < 1200) return 429;  // account, balance
    if (number >= 1200 && number < 1300) return 400;  // the request itself
    if (number >= 1302 && number < 1400) return 429;  // rate and quota limits
    return 500;
}

QString with_note(const std::string& text, const QString& note) {
    return QString::fromStdString(text) + note;
}

}  // namespace

ShownAnswer read_whole_answer(const HttpResult& result) {
    switch (result.failure) {
        case HttpResult::Failure::timed_out:
        case HttpResult::Failure::stalled:
            return failed(kTimedOutText, "no complete answer in time (" + result.error + ")");
        case HttpResult::Failure::no_connection:
            return failed(kNoConnectionText, "no connection to the service (" + result.error + ")");
        case HttpResult::Failure::too_large:
            return failed(kUnreadableAnswerText, result.error);
        case HttpResult::Failure::cancelled:
            // A cancel shows nothing and logs nothing.
            return {QString(), false};
        case HttpResult::Failure::none:
            break;
    }

    std::optional<Json> answer;
    // Parsing never throws; an empty or blank body, or anything not JSON, leaves answer empty.
    if (Json parsed = Json::parse(result.body, nullptr, /*allow_exceptions=*/false);
        !parsed.is_discarded()) {
        answer = std::move(parsed);
    }
    const long status = result.status;
    if (status >= 200 && status < 300) {
        if (!answer || !answer->is_object()) {
            return failed(kUnreadableAnswerText,
                          "HTTP " + std::to_string(status) + ", the answer is not a JSON object");
        }
        // Some relays answer 200 with the vendor's error object in place of
        // the answer; its code says what went wrong, as in a stream.
        if (const auto error = answer->find("error");
            error != answer->end() && error->is_object() && !answer->contains("choices")) {
            const std::string code = vendor_error_code(*answer);
            return error_answer(status_of_code(code), code, status);
        }
        return answer_text(*answer);
    }
    // An unparsable error body gives an empty code, logged as "no error code".
    return error_answer(status, answer ? vendor_error_code(*answer) : std::string());
}

QString read_streamed_answer(AnswerStreamReader& reader, const HttpResult& result) {
    // The reader is told the body ended only when the transfer ended without a failure; close runs
    // in every case before its state is read.
    if (result.failure == HttpResult::Failure::none) reader.end_of_body();
    reader.close();
    const std::string& text = reader.text();

    // The vendor asks clients to withdraw what was shown of an answer it
    // stops as sensitive.
    if (reader.finish_reason() == "sensitive") return kRefusalText;

    switch (reader.state()) {
        case AnswerStreamReader::State::done:
            if (text.empty()) return kNoAnswerText;
            if (reader.finish_reason() == "length") return with_note(text, kLengthNote);
            return QString::fromStdString(text);
        case AnswerStreamReader::State::error: {
            const std::string& code = reader.error_code();
            const long status = status_of_code(code);
            if (status == 400 && code == "1301") return kRefusalText;
            // With nothing shown yet, the error reads as a whole answer's would, and error_answer
            // writes the log line.
            if (text.empty()) return error_answer(status, code).text;
            // Only logs; the partial text stays shown with a note.
            failed(QString(), "error code " + code + " in the middle of the answer");
            return with_note(text, kBrokenNote);
        }
        case AnswerStreamReader::State::unreadable:
            if (text.empty()) {
                return failed(kUnreadableAnswerText, "HTTP " + std::to_string(result.status) +
                                                         ", the answer stream cannot be read")
                    .text;
            }
            failed(QString(), "the answer stream cannot be read after part of the answer");
            return with_note(text, kBrokenNote);
        case AnswerStreamReader::State::reading:
            break;
    }

    // The reader is still reading, so the transfer's failure says why: none means the body ended
    // before the stream did; other failures fall to read_whole_answer's texts when nothing was
    // shown.
    switch (result.failure) {
        case HttpResult::Failure::stalled:
            if (text.empty()) {
                return failed(kTimedOutText, "no complete answer in time (" + result.error + ")")
                    .text;
            }
            failed(QString(), "the answer stopped arriving (" + result.error + ")");
            return with_note(text, kStalledNote);
        case HttpResult::Failure::none:
            if (text.empty()) {
                return failed(kNoConnectionText, "HTTP " + std::to_string(result.status) +
                                                     ", the answer stream ended before any answer")
                    .text;
            }
            failed(QString(), "the answer stream ended before the answer did");
            return with_note(text, kCutNote);
        default:
            if (text.empty()) return read_whole_answer(result).text;
            failed(QString(),
                   "the connection broke in the middle of the answer (" + result.error + ")");
            return with_note(text, kCutNote);
    }
}

}  // namespace orvelle
