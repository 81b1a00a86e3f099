#pragma once

// Lines the real program writes, as the end-to-end tests expect them, and a
// small image to copy.

#include <QColor>
#include <QImage>
#include <QString>

namespace orvelle::test {

inline const QString kListening = QStringLiteral("Starting key listener");
inline const QString kPressed = QStringLiteral("F2 key pressed!");
inline const QString kNotMet = QStringLiteral("Conditions not met for showing analysis");
inline const QString kOpened = QStringLiteral("Entering show_analysis_confirmation function");
inline const QString kNewImage = QStringLiteral("New image found in clipboard");
inline const QString kImageSaved = QStringLiteral("Image saved for hotkey trigger");
inline const QString kNoConfig = QStringLiteral("Config file not found, using default mode: auto");
// The start of the line every clipboard check writes.
inline const QString kCheckPrefix = QStringLiteral("Current trigger mode: ");
inline const QString kPromptTitle = QStringLiteral("请选择分析类型");

// An opaque square of one colour: a new image for each colour.
inline QImage square(QColor colour, int side = 48) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

}  // namespace orvelle::test
