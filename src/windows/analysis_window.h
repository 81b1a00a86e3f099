#pragma once

#include <QImage>
#include <QString>
#include <functional>

class QWidget;

namespace orvelle {

// Builds and shows the prompt-choice window for `image` on the screen under
// the mouse pointer; returns it (it deletes itself when closed). UI thread.
QWidget* show_analysis_confirmation(QWidget* root, const QImage& image);

// The body of an analysis worker: asks the vision client about `image` with
// `prompt` and posts `callback` with the text to show to the UI thread. Runs
// on a worker thread and touches no widget.
void analyze_in_thread(const QImage& image, const QString& prompt,
                       std::function<void(const QString&)> callback);

}  // namespace orvelle
