// Placeholder until the HTTP client lands: every request gives the
// no-usable-answer text.
#include "vision/vision_client.h"

namespace orvelle {

VisionClient::VisionClient(std::string api_key) : api_key_(std::move(api_key)) {}

QString VisionClient::process_image_with_glm4v(const QImage&, const QString&) const {
    return kNoAnswerText;
}

QString VisionClient::get_ai_response(const Conversation&) const { return kNoAnswerText; }

std::unique_ptr<VisionClient> make_vision_client(const std::string& api_key) {
    return std::make_unique<VisionClient>(api_key);
}

}  // namespace orvelle
