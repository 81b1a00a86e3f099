#pragma once

#include "vision/answer_sink.h"
#include "windows/result_window.h"

#include <QByteArray>
#include <QString>
#include <memory>

class QWidget;

namespace orvelle {

// Made on the UI thread, called on the request's worker; pieces reach the
// window only while it is open.
class UiAnswerSink final : public AnswerSink {
public:
    // Closing the waiting window does not stop the analysis; closing the
    // result window does.
    UiAnswerSink(QWidget* waiting, AnalysisRecord record);
    UiAnswerSink(QWidget* window, CancelFlag cancel);

    void on_thinking() override;
    void on_text(const QString& piece) override;
    bool cancelled() const override;

    // UI thread.
    void on_finished(const QString& result, const QByteArray& png);

private:
    struct Shown;
    std::shared_ptr<Shown> shown_;  // touched on the UI thread only
    CancelFlag cancel_;
    bool thinking_told_ = false;
    bool text_told_ = false;
};

}  // namespace orvelle
