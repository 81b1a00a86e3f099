#pragma once

#include "vision/chat_message.h"

#include <QImage>
#include <QString>
#include <memory>
#include <string>

namespace orvelle {

// The two fixed texts the requests fall back on.
inline const QString kNoAnswerText =
    QStringLiteral("对不起，分析没有成功，AI似乎没有响应我们，请您重新尝试一次。");
inline const QString kRefusalText = QStringLiteral(
    "对不起，分析没有成功，AI检测到输入或生成内容可能包含不安全或敏感内容，"
    "请您避免分析易产生敏感内容的提示内容或者图片，感谢您的配合。");

// The program's only road to the vision-model service. Thread-safe: any number
// of worker threads may call it at once (one HTTP handle per request).
class VisionClient {
public:
    explicit VisionClient(std::string api_key);
    virtual ~VisionClient() = default;

    // Sends the whole image with the prompt; returns a text fit to show.
    QString process_image_with_glm4v(const QImage& image, const QString& prompt) const;

    // Sends a text conversation; returns a text fit to show.
    QString get_ai_response(const Conversation& conversation_history) const;

private:
    std::string api_key_;
};

// Makes the one client from the key (and the service settings of the
// resource folder).
std::unique_ptr<VisionClient> make_vision_client(const std::string& api_key);

}  // namespace orvelle
