#pragma once

#include <QString>
#include <vector>

namespace orvelle {

// Text only: the image request builds its two-part content itself.
struct ChatMessage {
    QString role;
    QString content;

    bool operator==(const ChatMessage&) const = default;
};

using Conversation = std::vector<ChatMessage>;

}  // namespace orvelle
