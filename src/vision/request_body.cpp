#include "vision/request_body.h"

#include <nlohmann/json.hpp>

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
    const QByteArray base64 = png.toBase64();
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", to_utf8(prompt)}});
    content.push_back({{"type", "image_url"},
                       {"image_url", {{"url", std::string(base64.constData(), base64.size())}}}});
    Json message = {{"role", "user"}, {"content", std::move(content)}};
    return dump({{"model", model}, {"messages", Json::array({std::move(message)})}});
}

std::string conversation_request_body(const Conversation& conversation, const std::string& model) {
    Json messages = Json::array();
    for (const ChatMessage& message : conversation) {
        messages.push_back(
            {{"role", to_utf8(message.role)}, {"content", to_utf8(message.content)}});
    }
    return dump({{"model", model}, {"messages", std::move(messages)}});
}

}  // namespace orvelle
