#pragma once

#include <QString>

namespace orvelle {

// Called on the request's worker thread, in the service's order; an
// implementation hands what it needs to the UI thread itself.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;

    // Before any answer text; may come more than once. The reasoning itself
    // is never shown.
    virtual void on_thinking() {}

    // Box markers already taken out.
    virtual void on_text(const QString& piece) { (void)piece; }

    // True stops the transfer at once; the request then writes no line.
    virtual bool cancelled() const { return false; }
};

}  // namespace orvelle
