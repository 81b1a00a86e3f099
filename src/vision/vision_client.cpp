/*
 * Turns an image or a conversation into a request body and posts it through a shared
 * ConnectionWarmer aimed at base_url + "/chat/completions". Every request method ends in send.
 * send refuses without a needed key or with a refused address, then streams the answer through an
 * AnswerStreamReader that forwards text and thinking signals to the sink while it is not
 * cancelled. can_send applies the same two conditions, so warm_up opens a connection only where a
 * request could follow.
 */
#include "vision/vision_client.h"

#include "base/diagnostics.h"
#include "vision/connection_warmer.h"
#include "vision/event_stream.h"
#include "vision/http_post.h"
#include "vision/request_body.h"
#include "vision/service_answer.h"

namespace orvelle {

// connections_ reads api_key_ and settings_ after they are moved in, which works because both are
// declared before it. A refused address gives the URL "/chat/completions", but send stops before
// any post.
VisionClient::VisionClient(std::string api_key, ServiceSettings settings)
    : api_key_(std::move(api_key)),
      settings_(std::move(settings)),
      connections_(std::make_shared<ConnectionWarmer>(settings_.base_url + "/chat/completions",
                                                      api_key_, settings_)) {}

bool VisionClient::can_send() const {
    // An empty key with an address whose host differs from the default host, such as a loopback
    // server, can still send.
    return !settings_.base_url.empty() && (!api_key_.empty() || !needs_api_key(settings_.base_url));
}

std::shared_ptr<void> VisionClient::warm_up() const {
    // A null hold when nothing could be sent; otherwise the warmer's hold keeps the connection
    // open.
    return can_send() ? connections_->warm() : nullptr;
}

QString VisionClient::process_image_with_glm4v(const QByteArray& png, const QString& prompt,
                                               AnswerSink* sink) const {
    if (png.isEmpty()) {
        log_line("Vision request not sent: the image cannot be encoded as PNG");
        return kImageNotEncodedText;
    }
    return send(image_request_body(png, prompt, settings_.model), sink);
}

QString VisionClient::process_image_base64(const QByteArray& png_base64, const QString& prompt,
                                           AnswerSink* sink) const {
    if (png_base64.isEmpty()) {
        log_line("Vision request not sent: the image cannot be encoded as PNG");
        return kImageNotEncodedText;
    }
    return send(image_request_body_from_base64(png_base64, prompt, settings_.model), sink);
}

QString VisionClient::get_ai_response(const Conversation& conversation_history,
                                      AnswerSink* sink) const {
    return send(conversation_request_body(conversation_history, settings_.model), sink);
}

QString VisionClient::send(const std::string& body, AnswerSink* sink) const {
    // The key check comes first, yet an empty address reaches the next check, because
    // needs_api_key returns false for it.
    if (api_key_.empty() && needs_api_key(settings_.base_url)) {
        // The service would only answer 401; say what is really wrong.
        log_line("Vision request not sent: no API key");
        return kNoKeyText;
    }
    if (settings_.base_url.empty()) {
        log_line("Vision request not sent: \"base_url\" in config.json was refused");
        return kBaseUrlRefusedText;
    }
    // One read may hold several events: none reaches a sink that has been
    // cancelled meanwhile.
    const auto listening = [sink] { return sink != nullptr && !sink->cancelled(); };
    // The callbacks capture `sink` and `listening` by reference; they run only inside the post
    // call below, while send is still on the stack.
    AnswerStreamReader reader(
        [&](std::string_view piece) {
            if (listening()) {
                sink->on_text(QString::fromUtf8(piece.data(), qsizetype(piece.size())));
            }
        },
        [&] {
            if (listening()) sink->on_thinking();
        });
    const HttpResult result = connections_->post(body, AnswerStream{&reader, sink});
    // A cancelled request returns the text gathered so far, with no note added.
    if (result.failure == HttpResult::Failure::cancelled) {
        return QString::fromStdString(reader.text());
    }
    if (result.streamed) return read_streamed_answer(reader, result);
    const ShownAnswer answer = read_whole_answer(result);
    // Only a model's answer goes to the sink as a piece; a failure text is only returned.
    if (answer.from_model && sink != nullptr) sink->on_text(answer.text);
    return answer.text;
}

std::unique_ptr<VisionClient> make_vision_client(const std::string& api_key) {
    // Settings are read here, once for each client made.
    return std::make_unique<VisionClient>(api_key, load_service_settings());
}

}  // namespace orvelle
