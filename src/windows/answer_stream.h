#pragma once

#include "vision/answer_sink.h"
#include "windows/result_window.h"

#include <QByteArray>
#include <QString>
#include <memory>

class QWidget;

namespace orvelle {

// Follows one answer for its result window. The request calls it on its
// worker thread; each piece goes to the UI thread through UiDispatcher and
// from there into the window, as long as the window is open. Made on the UI
// thread.
class UiAnswerSink final : public AnswerSink {
public:
    // An analysis: `waiting` tells when the model thinks, until the first
    // piece replaces it with the result window. Closing the waiting window
    // does not stop the analysis; closing the result window does.
    UiAnswerSink(QWidget* waiting, AnalysisRecord record);
    // An answer for `window`, a result window already waiting for it, which
    // sets `cancel` when it closes first.
    UiAnswerSink(QWidget* window, CancelFlag cancel);

    void on_thinking() override;
    void on_text(const QString& piece) override;
    bool cancelled() const override;

    // The analysis's whole answer after its last piece, with the PNG as it
    // was sent. UI thread.
    void on_finished(const QString& result, const QByteArray& png);

private:
    struct Shown;
    std::shared_ptr<Shown> shown_;  // touched on the UI thread only
    CancelFlag cancel_;
    bool thinking_told_ = false;
    bool text_told_ = false;
};

}  // namespace orvelle
