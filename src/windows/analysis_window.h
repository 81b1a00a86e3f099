#pragma once

#include "vision/answer_sink.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>

class QWidget;

namespace orvelle {

class ImagePreparation;

// Builds and shows the prompt-choice window for `image` on the screen under
// the mouse pointer; returns it (it deletes itself when closed). With 16
// prompt windows open already it opens none, writes one line saying so and
// returns null. UI thread.
QWidget* show_analysis_confirmation(QWidget* root, const QImage& image);

// What the waiting window says once the model is thinking and no answer text
// has come yet.
inline const QString kThinkingText = QStringLiteral("AI正在思考中，请稍候");

// The body of an analysis worker: asks the vision client about `image` with
// `prompt` and posts `callback` with the whole text to show, and the PNG as it
// was sent (empty when none was), to the UI thread.
// `sink`, when given, follows the answer while it arrives. Runs on a worker
// thread and touches no widget.
void analyze_in_thread(const QImage& image, const QString& prompt,
                       std::function<void(const QString&, const QByteArray&)> callback,
                       AnswerSink* sink = nullptr);

// The same for an image prepared beforehand: waits for the preparation if it
// is still at work, then only assembles and sends the body.
void analyze_in_thread(const std::shared_ptr<const ImagePreparation>& preparation,
                       const QString& prompt,
                       std::function<void(const QString&, const QByteArray&)> callback,
                       AnswerSink* sink = nullptr);

}  // namespace orvelle
