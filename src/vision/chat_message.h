#pragma once

#include <QString>
#include <vector>

namespace orvelle {

// One text message of a conversation with the vision model. Roles are
// "system", "user" and "assistant". (The image request builds its two-part
// content itself; conversations carry text only.)
struct ChatMessage {
    QString role;
    QString content;

    bool operator==(const ChatMessage&) const = default;
};

using Conversation = std::vector<ChatMessage>;

}  // namespace orvelle
