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

// The two fixed texts the requests fall back on.
inline const QString kNoAnswerText =
    QStringLiteral("对不起，分析没有成功，AI似乎没有响应我们，请您重新尝试一次。");
inline const QString kRefusalText = QStringLiteral(
    "对不起，分析没有成功，AI检测到输入或生成内容可能包含不安全或敏感内容，"
    "请您避免分析易产生敏感内容的提示内容或者图片，感谢您的配合。");

// What the user sees when a request fails in any other way, so a waiting
// window always gets an answer. Each failure also writes one diagnostic line.
// The one text for a missing key where the service needs one: the program
// then has no client, and a client made with an empty key sends nothing.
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
// A "base_url" that was refused: nothing is sent, to that address or any other.
inline const QString kBaseUrlRefusedText = QStringLiteral(
    "对不起，分析没有成功：config.json 中的 base_url 设置无效（须为 https:// 地址，"
    "本机服务可用 http://），请修改后重新启动程序。");

// Notes added to an answer that arrived only in part: what arrived stays
// shown, and the user learns why the rest is missing.
inline const QString kLengthNote = QStringLiteral("\n\n（回答达到了长度上限，后面的内容被截断。）");
inline const QString kCutNote = QStringLiteral("\n\n（回答不完整：与AI服务的连接中断了。）");
inline const QString kStalledNote =
    QStringLiteral("\n\n（回答不完整：AI服务长时间没有继续回应。）");
inline const QString kBrokenNote = QStringLiteral("\n\n（回答不完整：AI服务的回答中途出错。）");

// The program's only road to the vision-model service. Thread-safe: any number
// of worker threads may call it at once (one HTTP handle per request). Every
// call returns a text fit to show and never throws for a failed request; a
// request is never retried, since one that reached the service may be charged.
class VisionClient {
public:
    explicit VisionClient(std::string api_key, ServiceSettings settings = {});
    virtual ~VisionClient() = default;

    // Sends the image, the bytes of a PNG file, with the prompt; an empty
    // `png` (an image that could not be encoded) gives the image-not-encoded
    // text without a request. The answer is requested as a stream; `sink`,
    // when given, follows it while it arrives.
    //
    // The returned text is the whole answer as it is to be shown. It either
    // begins with the pieces `sink` got, joined (and then may go on with one
    // of the notes above: "length", a cut, a stall, a failure mid-answer),
    // or replaces them wholly: the refusal text (the service stopped the
    // answer as sensitive, at any point), the no-usable-answer text, or one of
    // the failure texts when no answer text arrived. A service that answers
    // in one piece gives `sink` that one piece. Once `sink->cancelled()` is
    // true the transfer stops within a fraction of a second; the call then
    // writes no line and returns the pieces so far, of no further use.
    QString process_image_with_glm4v(const QByteArray& png, const QString& prompt,
                                     AnswerSink* sink = nullptr) const;

    // The same with the PNG's Base64 text made beforehand (empty: the image
    // could not be encoded).
    QString process_image_base64(const QByteArray& png_base64, const QString& prompt,
                                 AnswerSink* sink = nullptr) const;

    // Sends a text conversation (first the "system" message with the first
    // answer, then the questions and answers since); the same contract.
    QString get_ai_response(const Conversation& conversation_history,
                            AnswerSink* sink = nullptr) const;

    const ServiceSettings& settings() const { return settings_; }

    // Opens the connection to the service on a worker, ready for the next
    // request, and keeps it while the returned hold lives (see
    // ConnectionWarmer). Null, and nothing opened, when no request could be
    // sent: no key where the service needs one, or no usable address.
    std::shared_ptr<void> warm_up() const;

private:
    QString send(const std::string& body, AnswerSink* sink) const;
    bool can_send() const;

    std::string api_key_;
    ServiceSettings settings_;
    std::shared_ptr<ConnectionWarmer> connections_;
};

// Makes the one client from the key, with "base_url" and "model" from
// "config.json" read once, now.
std::unique_ptr<VisionClient> make_vision_client(const std::string& api_key);

}  // namespace orvelle
