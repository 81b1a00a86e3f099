#pragma once

#include <QByteArray>
#include <QImage>

namespace orvelle {

// The whole image, at full size, as PNG bytes; empty when it cannot be
// encoded (a null image). An image without any transparent pixel is written
// as RGB even when its format has an alpha channel: a quarter fewer bytes to
// compress and send, and the same picture.
QByteArray encode_png(const QImage& image);

}  // namespace orvelle
