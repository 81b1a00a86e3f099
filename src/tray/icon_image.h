#pragma once

#include <QPixmap>

namespace orvelle {

// The application icon, "11.png" in the resource folder, read afresh. Throws
// ResourceFileError, naming the path, when the file is missing or is not an
// image Qt can read.
QPixmap load_icon_image();

}  // namespace orvelle
