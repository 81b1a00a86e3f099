#include "windows/answer_stream.h"

#include "base/ui_dispatcher.h"
#include "windows/analysis_window.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <utility>

namespace orvelle {

struct UiAnswerSink::Shown {
    QPointer<QWidget> waiting;
    QPointer<QWidget> window;
    bool opened = false;  // the result window was opened (it may be closed since)
    std::optional<AnalysisRecord> record;
    CancelFlag cancel;

    void close_waiting() {
        if (waiting != nullptr) waiting->close();
    }

    void show_thinking() {
        if (waiting == nullptr) return;
        if (auto* label = waiting->findChild<QLabel*>(QStringLiteral("waiting_label"))) {
            label->setText(kThinkingText);
        }
    }

    void show_text(const QString& piece) {
        if (!opened) {
            opened = true;
            close_waiting();
            window = open_arriving_result_popup(cancel);
        }
        if (window != nullptr) add_to_arriving_result(window, piece);
    }
};

UiAnswerSink::UiAnswerSink(QWidget* waiting, AnalysisRecord record)
    : shown_(std::make_shared<Shown>(
          Shown{waiting, nullptr, false, std::move(record), make_cancel_flag()})),
      cancel_(shown_->cancel) {}

UiAnswerSink::UiAnswerSink(QWidget* window, CancelFlag cancel)
    : shown_(std::make_shared<Shown>(Shown{nullptr, window, true, std::nullopt, cancel})),
      cancel_(std::move(cancel)) {}

void UiAnswerSink::on_thinking() {
    // Thinking goes on for many events; the window needs to hear it once,
    // and never after the answer has begun.
    if (thinking_told_ || text_told_) return;
    thinking_told_ = true;
    UiDispatcher::post(0, [shown = shown_] { shown->show_thinking(); });
}

void UiAnswerSink::on_text(const QString& piece) {
    if (piece.isEmpty()) return;
    text_told_ = true;
    UiDispatcher::post(0, [shown = shown_, piece] { shown->show_text(piece); });
}

bool UiAnswerSink::cancelled() const { return cancel_ && cancel_->load(); }

void UiAnswerSink::on_finished(const QString& result, const QByteArray& png) {
    Shown& shown = *shown_;
    if (shown.record) shown.record->png = png;
    // With no piece before it (a failure, a service that answers at once)
    // the whole answer opens the window.
    if (!shown.opened) {
        shown.opened = true;
        shown.close_waiting();
        shown.window = display_result_popup(result, std::move(shown.record));
    } else if (shown.window != nullptr) {
        finish_arriving_result(shown.window, result, std::move(shown.record));
    }
    announce_answer(shown.window);
}

}  // namespace orvelle
