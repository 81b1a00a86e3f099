// Any status and body from the service: reading the answer must not fail,
// and must give a text to show; when the body is an ordinary answer with text
// content, that text (without the model's box markers) is what is shown.
#include "vision/event_stream.h"
#include "vision/http_post.h"
#include "vision/service_answer.h"
#include "vision/vision_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every failure writes a diagnostic line; keep the fuzzer's output readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    orvelle::HttpResult result;
    result.status = 100 + (data[0] | (data[1] << 8)) % 500;
    result.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    const QString text = orvelle::read_whole_answer(result).text;

    const auto json = nlohmann::json::parse(result.body, nullptr, /*allow_exceptions=*/false);
    if (result.status == 200 && json.is_object() && json.contains("choices") &&
        json["choices"].is_array() && !json["choices"].empty() && json["choices"][0].is_object() &&
        json["choices"][0].contains("message") && json["choices"][0]["message"].is_object() &&
        json["choices"][0]["message"].contains("content") &&
        json["choices"][0]["message"]["content"].is_string() &&
        json["choices"][0].value("finish_reason", nlohmann::json()) != "sensitive") {
        // The model's box markers are never shown; an answer that is nothing
        // else shows the no-usable-answer text.
        std::string content = json["choices"][0]["message"]["content"].get<std::string>();
        for (const std::string_view marker : {orvelle::kBoxBegin, orvelle::kBoxEnd}) {
            for (auto at = content.find(marker); at != std::string::npos;
                 at = content.find(marker, at)) {
                content.erase(at, marker.size());
            }
        }
        const QString expected =
            content.empty() ? orvelle::kNoAnswerText : QString::fromStdString(content);
        if (text != expected) std::abort();
    } else if (text.isEmpty()) {
        std::abort();  // every other case shows one of the fixed texts
    }
    return 0;
}
