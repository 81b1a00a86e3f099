#pragma once

#include "vision/http_post.h"

#include <QString>

namespace orvelle {

class AnswerStreamReader;

// A text to show, and whether it is the model's own answer (rather than one
// of our fixed texts).
struct ShownAnswer {
    QString text;
    bool from_model = false;
};

// The text to show for a whole answer (or a failed exchange): the answer,
// the refusal text, the no-usable-answer text, or one of our failure texts.
// Failures other than a refusal also write one diagnostic line with the HTTP
// status and the service's error code; never the body, never the key.
ShownAnswer read_whole_answer(const HttpResult& result);

// The text to show for a streamed answer, once its transfer is over (not
// cancelled): what `reader` gathered, replaced by the refusal text when the
// service stopped it as sensitive, with a note when it was cut short, or one
// of our failure texts when no answer text arrived. Failures write one line,
// as above.
QString read_streamed_answer(AnswerStreamReader& reader, const HttpResult& result);

}  // namespace orvelle
