#pragma once

#include "vision/answer_sink.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

namespace orvelle {

// Set on the UI thread once nobody waits for an answer any more (its window
// closed); the worker's request sees it and stops the transfer.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// Follows an answer on the worker thread and hands each piece to the UI
// thread through UiDispatcher, where `receiver`'s handlers get it as long as
// `receiver` lives. Made on the UI thread, used on the worker thread.
class UiAnswerSink final : public AnswerSink {
public:
    struct Handlers {
        std::function<void()> thinking;            // once, before any text
        std::function<void(const QString&)> text;  // every piece, in order
    };

    UiAnswerSink(QObject* receiver, Handlers handlers, CancelFlag cancel);

    void on_thinking() override;
    void on_text(const QString& piece) override;
    bool cancelled() const override;

private:
    QPointer<QObject> receiver_;
    std::shared_ptr<const Handlers> handlers_;
    CancelFlag cancel_;
    bool thinking_told_ = false;
    bool text_told_ = false;
};

}  // namespace orvelle
