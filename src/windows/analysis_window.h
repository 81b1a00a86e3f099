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

// Deletes itself when closed. Null, with one line, when too many are open
// already. UI thread.
QWidget* show_analysis_confirmation(QWidget* root, const QImage& image);

inline const QString kThinkingText = QStringLiteral("AI正在思考中，请稍候");

// Worker thread; touches no widget. `callback` is posted to the UI thread.
void analyze_in_thread(const QImage& image, const QString& prompt,
                       std::function<void(const QString&, const QByteArray&)> callback,
                       AnswerSink* sink = nullptr);

void analyze_in_thread(const std::shared_ptr<const ImagePreparation>& preparation,
                       const QString& prompt,
                       std::function<void(const QString&, const QByteArray&)> callback,
                       AnswerSink* sink = nullptr);

}  // namespace orvelle
