#pragma once

#include "vision/http_post.h"

#include <QString>

namespace orvelle {

class AnswerStreamReader;

struct ShownAnswer {
    QString text;
    bool from_model = false;
};

// Failures other than a refusal write one line with the status and the
// service's error code: never the body, never the key.
ShownAnswer read_whole_answer(const HttpResult& result);

// Once the transfer is over, not cancelled. Failures write one line, as above.
QString read_streamed_answer(AnswerStreamReader& reader, const HttpResult& result);

}  // namespace orvelle
