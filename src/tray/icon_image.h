#pragma once

#include <QImage>
#include <QPixmap>

namespace orvelle {

// "11.png", read afresh. Throws ResourceFileError, naming the path, when it is
// missing or unreadable.
QPixmap load_icon_image();

// A macOS template image counts only its alpha, drawn dark or light by the
// menu bar: the icon's light drawing becomes opaque, its tile clear, the
// smoothed edges partial alpha.
QImage menu_bar_template(const QImage& icon);

}  // namespace orvelle
