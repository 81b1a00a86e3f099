#pragma once

#include <QImage>
#include <QPixmap>

namespace orvelle {

// The application icon, "11.png" in the resource folder, read afresh. Throws
// ResourceFileError, naming the path, when the file is missing or is not an
// image Qt can read.
QPixmap load_icon_image();

// The menu-bar form of the icon on macOS, a template image: only its alpha
// counts, and the menu bar draws it dark or light to match itself. The
// icon's light drawing (the crop corners and the lens) becomes the opaque
// part, its coloured tile and the transparent corners the clear part, with
// the drawing's smoothed edges kept as partial alpha.
QImage menu_bar_template(const QImage& icon);

}  // namespace orvelle
