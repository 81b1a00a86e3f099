#pragma once

#include "vision/chat_message.h"

#include <QByteArray>
#include <QString>
#include <string>

namespace orvelle {

// Only "model", "messages" and "stream": every other option stays at the
// service's default.

// The image's "url" is the bare Base64: the service rejects a data: prefix.
std::string image_request_body(const QByteArray& png, const QString& prompt,
                               const std::string& model);

std::string image_request_body_from_base64(const QByteArray& png_base64, const QString& prompt,
                                           const std::string& model);

std::string conversation_request_body(const Conversation& conversation, const std::string& model);

}  // namespace orvelle
