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
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", to_utf8(prompt)}});
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", ""}}}});
    Json message = {{"role", "user"}, {"content", std::move(content)}};
    const std::string frame =
        dump({{"model", model}, {"messages", Json::array({std::move(message)})}, {"stream", true}});

    // The Base64 text runs to megabytes and never needs escaping, so it is
    // put into the empty "url" of the serialized body rather than passed
    // through the serializer, which would copy it several times and look at
    // it character by character. The last "url":"" is that member: in the
    // prompt's text every quote is escaped.
    constexpr std::string_view kEmptyUrl = R"("url":"")";
    const std::size_t at = frame.rfind(kEmptyUrl) + kEmptyUrl.size() - 1;
    std::string body;
    body.reserve(frame.size() + std::size_t(base64.size()));
    body.append(frame, 0, at);
    body.append(base64.constData(), std::size_t(base64.size()));
    body.append(frame, at);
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
