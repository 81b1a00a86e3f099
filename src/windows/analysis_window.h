#pragma once

#include <QImage>

class QWidget;

namespace orvelle {

// Builds and shows the prompt-choice window for `image` (UI thread).
void show_analysis_confirmation(QWidget* root, const QImage& image);

}  // namespace orvelle
