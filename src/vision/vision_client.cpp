#include "vision/vision_client.h"

#include "app/diagnostics.h"
#include "vision/http_post.h"
#include "vision/png_encoding.h"
#include "vision/request_body.h"
#include "vision/service_answer.h"

namespace orvelle {

VisionClient::VisionClient(std::string api_key, ServiceSettings settings)
    : api_key_(std::move(api_key)), settings_(std::move(settings)) {}

QString VisionClient::process_image_with_glm4v(const QImage& image, const QString& prompt,
                                               AnswerSink* sink) const {
    const std::string body = prepare_image_request(image, prompt, settings_.model);
    if (body.empty()) {
        log_line("Vision request not sent: the image cannot be encoded as PNG");
        return kImageNotEncodedText;
    }
    return send(body, sink);
}

QString VisionClient::get_ai_response(const Conversation& conversation_history,
                                      AnswerSink* sink) const {
    return send(conversation_request_body(conversation_history, settings_.model), sink);
}

QString VisionClient::send(const std::string& body, AnswerSink* sink) const {
    (void)sink;  // the answer arrives in one piece for now
    if (api_key_.empty()) {
        // The service would only answer 401; say what is really wrong.
        log_line("Vision request not sent: no API key");
        return kNoKeyText;
    }
    return read_service_answer(
        post_json(settings_.base_url + "/chat/completions", api_key_, body, settings_));
}

std::unique_ptr<VisionClient> make_vision_client(const std::string& api_key) {
    return std::make_unique<VisionClient>(api_key, load_service_settings());
}

std::string prepare_image_request(const QImage& image, const QString& prompt,
                                  const std::string& model) {
    const QByteArray png = encode_png(image);
    if (png.isEmpty()) {
        return {};
    }
    return image_request_body(png, prompt, model);
}

}  // namespace orvelle
