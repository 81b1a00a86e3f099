#pragma once

#include <QImage>
#include <QSize>

namespace orvelle {

// Whatever its aspect: the window shows a square. A null image gives a
// transparent one, so the window keeps its layout.
QImage preview_image(const QImage& image, QSize pixels);

}  // namespace orvelle
