#include "platform/installed_resources.h"

#include <QStandardPaths>

namespace orvelle {

// Installed as <prefix>/bin/orvelle with <prefix>/share/orvelle/11.png; the
// user's files in ~/.local/share/orvelle (or $XDG_DATA_HOME/orvelle).
const char* const kPackagedResources = "../share/orvelle";
const char* const kUserDataFolder = "orvelle";

QString per_user_runtime_dir() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

}  // namespace orvelle
