#pragma once

#include <QString>

namespace orvelle {

// Follows one answer while the service writes it. The client calls these on
// the worker thread that made the request, in the order the service sent
// them; an implementation hands what it needs to the UI thread itself.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;

    // The model is thinking (reasoning arrived) and no answer text has come
    // yet. May be called more than once; the thinking itself is never shown.
    virtual void on_thinking() {}

    // The next piece of the answer's text, with the model's box markers
    // already taken out. Pieces joined in order are the answer as written.
    virtual void on_text(const QString& piece) { (void)piece; }

    // Polled while the answer arrives: true stops the transfer at once (the
    // window that wanted the answer is gone). The request then returns
    // without writing any line.
    virtual bool cancelled() const { return false; }
};

}  // namespace orvelle
