#pragma once

#include <QImage>
#include <QSize>

namespace orvelle {

// The preview of `image` at `pixels`, scaled smoothly to that size whatever
// its aspect (the prompt-choice window shows a square); a null image gives a
// transparent one, so the window keeps its layout.
QImage preview_image(const QImage& image, QSize pixels);

}  // namespace orvelle
