#pragma once

#include <QString>

namespace orvelle {

// Has the system start this program at login (and, when it runs unpackaged,
// in its current resource folder), or no longer. `message` says what was
// done or why it failed.
bool enable_autostart(QString* message);
bool disable_autostart(QString* message);

}  // namespace orvelle
