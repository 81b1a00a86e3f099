#pragma once

#include <QString>

namespace orvelle {

// Unpackaged, the program starts in today's resource folder.
bool enable_autostart(QString* message);
bool disable_autostart(QString* message);

}  // namespace orvelle
