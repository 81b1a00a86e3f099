#include "vision/request_body.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace orvelle {
namespace {

// Ordered, so the body reads "model" first, as the service documents it.
using Json = nlohmann::ordered_json;

std::string to_utf8(const QString& text) { return text.toUtf8().toStdString(); }

std::string dump(const Json& body) {
    // QString gives valid UTF-8, but replacing is better than throwing on a
    // worker thread should anything slip through.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string image_request_body(const QByteArray& png, const QString& prompt,
                               const std::string& model) {
    // Standard alphabet with "=" padding and no line breaks: Qt's default.
    return image_request_body_from_base64(png.toBase64(), prompt, model);
}

std::string image_request_body_from_base64(const QByteArray& base64, const QString& prompt,
                                           const std::string& model) {
    // Written as text around the Base64, which runs to megabytes and needs no
    // escaping: the serializer would copy it and look at every character
    // (bench/README.md). The other values go through the serializer's own
    // escaping, so the bytes are what dump() gives for the same object.
    const std::string head = R"({"model":)" + dump(model) +
                             R"(,"messages":[{"role":"user","content":[{"type":"text","text":)" +
                             dump(to_utf8(prompt)) +
                             R"(},{"type":"image_url","image_url":{"url":")";
    constexpr std::string_view kTail = R"("}}]}],"stream":true})";
    std::string body;
    body.reserve(head.size() + std::size_t(base64.size()) + kTail.size());
    body.append(head);
    body.append(base64.constData(), std::size_t(base64.size()));
    body.append(kTail);
    return body;
}

std::string conversation_request_body(const Conversation& conversation, const std::string& model) {
    Json messages = Json::array();
    for (const ChatMessage& message : conversation) {
        messages.push_back(
            {{"role", to_utf8(message.role)}, {"content", to_utf8(message.content)}});
    }
    return dump({{"model", model}, {"messages", std::move(messages)}, {"stream", true}});
}

}  // namespace orvelle
