#pragma once

#include "vision/chat_message.h"

#include <QByteArray>
#include <QString>
#include <string>

namespace orvelle {

// The JSON bodies of the two requests: {"model": ..., "messages": [...],
// "stream": true} and nothing else, so every other option stays at the
// service's default. The answer comes as server-sent events.

// One "user" message whose content is a text part with `prompt` followed by
// an image part whose "url" is the bare Base64 of `png` (the service rejects
// a data: prefix).
std::string image_request_body(const QByteArray& png, const QString& prompt,
                               const std::string& model);

// The same with the PNG's Base64 text made beforehand.
std::string image_request_body_from_base64(const QByteArray& png_base64, const QString& prompt,
                                           const std::string& model);

// The conversation's text messages, in order.
std::string conversation_request_body(const Conversation& conversation, const std::string& model);

}  // namespace orvelle
