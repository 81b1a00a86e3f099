#pragma once

#include "vision/answer_sink.h"
#include "vision/chat_message.h"
#include "vision/service_settings.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <string>

namespace orvelle {

class ConnectionWarmer;

inline const QString kNoAnswerText =
    QStringLiteral("对不起，分析没有成功，AI似乎没有响应我们，请您重新尝试一次。");
inline const QString kRefusalText = QStringLiteral(
    "对不起，分析没有成功，AI检测到输入或生成内容可能包含不安全或敏感内容，"
    "请您避免分析易产生敏感内容的提示内容或者图片，感谢您的配合。");

// Every failure has a text, so a waiting window always gets an answer, and
// writes one diagnostic line. A client made with an empty key sends nothing.
inline const QString kNoKeyText =
    QStringLiteral("对不起，分析没有成功：API Key 未设置。请在托盘菜单的“设置”中填写 API Key。");
inline const QString kNoConnectionText =
    QStringLiteral("对不起，分析没有成功：与AI服务的连接失败，请检查网络后重试。");
inline const QString kTimedOutText =
    QStringLiteral("对不起，分析没有成功：AI服务长时间没有回应，请稍后重试。");
inline const QString kKeyRejectedText = QStringLiteral(
    "对不起，分析没有成功：API Key 无效或已过期，请在托盘菜单的“设置”中检查 API Key。");
inline const QString kUnknownModelText =
    QStringLiteral("对不起，分析没有成功：AI服务没有所设置的模型，请在设置中选择其他模型。");
inline const QString kRateLimitedText =
    QStringLiteral("对不起，分析没有成功：请求过于频繁或账户余额不足，请稍后重试。");
inline const QString kRequestRejectedText =
    QStringLiteral("对不起，分析没有成功：AI服务无法处理这个请求，请换一张图片或缩短问题后重试。");
inline const QString kServiceFailedText =
    QStringLiteral("对不起，分析没有成功：AI服务暂时出现故障，请稍后重试。");
inline const QString kUnreadableAnswerText =
    QStringLiteral("对不起，分析没有成功：AI服务的回答无法识别，请稍后重试。");
inline const QString kImageNotEncodedText =
    QStringLiteral("对不起，分析没有成功：这张图片无法编码，请重新截图后再试。");
inline const QString kBaseUrlRefusedText = QStringLiteral(
    "对不起，分析没有成功：config.json 中的 base_url 设置无效（须为 https:// 地址，"
    "本机服务可用 http://），请修改后重新启动程序。");

// Added to an answer that arrived in part: what arrived stays shown.
inline const QString kLengthNote = QStringLiteral("\n\n（回答达到了长度上限，后面的内容被截断。）");
inline const QString kCutNote = QStringLiteral("\n\n（回答不完整：与AI服务的连接中断了。）");
inline const QString kStalledNote =
    QStringLiteral("\n\n（回答不完整：AI服务长时间没有继续回应。）");
inline const QString kBrokenNote = QStringLiteral("\n\n（回答不完整：AI服务的回答中途出错。）");

// Thread-safe: one HTTP handle per request. Every call returns a text fit to
// show and never throws for a failed request. Nothing is retried, since a
// request that reached the service may be charged.
class VisionClient {
public:
    explicit VisionClient(std::string api_key, ServiceSettings settings = {});
    virtual ~VisionClient() = default;

    // An empty `png` gives kImageNotEncodedText without a request. The result
    // is what is shown: the pieces `sink` got, joined, perhaps with one of the
    // notes above; or in their place the refusal text (a refusal may come at
    // any point), kNoAnswerText or a failure text. Once `sink->cancelled()` the
    // transfer stops soon and the call returns, writing no line.
    QString process_image_with_glm4v(const QByteArray& png, const QString& prompt,
                                     AnswerSink* sink = nullptr) const;

    // Empty `png_base64`: the image could not be encoded.
    QString process_image_base64(const QByteArray& png_base64, const QString& prompt,
                                 AnswerSink* sink = nullptr) const;

    // The same contract, for a follow-up conversation.
    QString get_ai_response(const Conversation& conversation_history,
                            AnswerSink* sink = nullptr) const;

    const ServiceSettings& settings() const { return settings_; }

    // Opens the connection on a worker and keeps it while the hold lives. Null
    // when no request could be sent (no key where needed, no usable address).
    std::shared_ptr<void> warm_up() const;

private:
    QString send(const std::string& body, AnswerSink* sink) const;
    bool can_send() const;

    std::string api_key_;
    ServiceSettings settings_;
    std::shared_ptr<ConnectionWarmer> connections_;
};

// "config.json" is read once, now.
std::unique_ptr<VisionClient> make_vision_client(const std::string& api_key);

}  // namespace orvelle
