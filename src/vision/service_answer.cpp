#include "vision/service_answer.h"

#include "app/diagnostics.h"
#include "vision/vision_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvelle {
namespace {

using Json = nlohmann::json;

// The vendor's error code ("1301", "1113", ...), when the body has the
// documented {"error": {"code": "..."}} shape. Anything that does not look like
// a code is left out: the body is not ours to echo.
std::string error_code(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object()) return {};
    const auto error = answer->find("error");
    if (error == answer->end() || !error->is_object()) return {};
    const auto code = error->find("code");
    std::string text;
    if (code != error->end() && code->is_string()) {
        text = code->get<std::string>();
    } else if (code != error->end() && code->is_number_integer()) {
        text = code->dump();
    }
    const bool plain =
        text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        });
    return plain ? text : std::string();
}

QString failed(const QString& text, const std::string& why) {
    log_line("Vision request failed: " + why);
    return text;
}

QString failed_with_status(const QString& text, long status, const std::string& code) {
    return failed(text, "HTTP " + std::to_string(status) + ", " +
                            (code.empty() ? std::string("no error code") : "error code " + code));
}

// choices[0].message.content: a string, or (for vision models) an array of
// {"type": "text", "text": ...} parts whose texts are joined.
QString answer_text(const Json& answer) {
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return kNoAnswerText;
    const Json& first = choices->front();
    if (!first.is_object()) return kNoAnswerText;
    if (const auto reason = first.find("finish_reason");
        reason != first.end() && *reason == "sensitive") {
        return kRefusalText;
    }
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return kNoAnswerText;
    const auto content = message->find("content");
    if (content == message->end()) return kNoAnswerText;
    if (content->is_string()) return QString::fromStdString(content->get<std::string>());
    if (!content->is_array()) return kNoAnswerText;
    std::string joined;
    for (const Json& part : *content) {
        if (part.is_object() && part.value("type", "") == "text") {
            if (const auto text = part.find("text"); text != part.end() && text->is_string()) {
                joined += text->get<std::string>();
            }
        }
    }
    // Parts without any text (an image part only, say) leave nothing to show.
    if (joined.empty()) return kNoAnswerText;
    return QString::fromStdString(joined);
}

}  // namespace

QString read_service_answer(const HttpResult& result) {
    switch (result.failure) {
        case HttpResult::Failure::timed_out:
            return failed(kTimedOutText, "no complete answer in time (" + result.error + ")");
        case HttpResult::Failure::no_connection:
            return failed(kNoConnectionText, "no connection to the service (" + result.error + ")");
        case HttpResult::Failure::too_large:
            return failed(kUnreadableAnswerText, result.error);
        case HttpResult::Failure::none:
            break;
    }

    std::optional<Json> answer;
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
        return answer_text(*answer);
    }
    const std::string code = error_code(answer);
    if (status == 400 && code == "1301") {
        // Unsafe or sensitive content: the service's own detail stays unsaid.
        return kRefusalText;
    }
    if (status == 401) return failed_with_status(kKeyRejectedText, status, code);
    if (status == 429) return failed_with_status(kRateLimitedText, status, code);
    if (status >= 400 && status < 500)
        return failed_with_status(kRequestRejectedText, status, code);
    return failed_with_status(kServiceFailedText, status, code);
}

}  // namespace orvelle
