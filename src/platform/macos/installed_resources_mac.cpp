#include "platform/installed_resources.h"

#include <QStandardPaths>

namespace orvelle {

// Orvelle.app/Contents/MacOS/Orvelle with Orvelle.app/Contents/Resources/11.png;
// the user's files in ~/Library/Application Support/Orvelle, since a signed
// bundle must not be written into.
const char* const kPackagedResources = "../Resources";
const char* const kUserDataFolder = "Orvelle";

// Not the runtime location: here that is ~/Library/Application Support, the
// data folder's own parent, where "orvelle" and the data folder "Orvelle" are
// one folder on a case-insensitive disk.
QString per_user_runtime_dir() {
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

}  // namespace orvelle
