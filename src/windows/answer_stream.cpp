#include "windows/answer_stream.h"

#include "base/ui_dispatcher.h"

#include <utility>

namespace orvelle {

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

UiAnswerSink::UiAnswerSink(QObject* receiver, Handlers handlers, CancelFlag cancel)
    : receiver_(receiver),
      handlers_(std::make_shared<const Handlers>(std::move(handlers))),
      cancel_(std::move(cancel)) {}

void UiAnswerSink::on_thinking() {
    // Thinking goes on for many events; the window needs to hear it once,
    // and never after the answer has begun.
    if (thinking_told_ || text_told_) return;
    thinking_told_ = true;
    UiDispatcher::post(0, [receiver = receiver_, handlers = handlers_] {
        if (receiver && handlers->thinking) handlers->thinking();
    });
}

void UiAnswerSink::on_text(const QString& piece) {
    if (piece.isEmpty()) return;
    text_told_ = true;
    UiDispatcher::post(0, [receiver = receiver_, handlers = handlers_, piece] {
        if (receiver && handlers->text) handlers->text(piece);
    });
}

bool UiAnswerSink::cancelled() const { return cancel_ && cancel_->load(); }

}  // namespace orvelle
