#pragma once

#include "vision/http_post.h"

#include <QString>

namespace orvelle {

// The text to show for what the service sent back: the answer, the refusal
// text, the no-usable-answer text, or one of our failure texts. Failures
// other than a refusal also write one diagnostic line with the HTTP status
// and the service's error code; never the body, never the key.
QString read_service_answer(const HttpResult& result);

}  // namespace orvelle
