#include "platform/installed_resources.h"

namespace orvelle {

// Orvelle.app/Contents/MacOS/Orvelle with Orvelle.app/Contents/Resources/11.png;
// the user's files in ~/Library/Application Support/Orvelle, since a signed
// bundle must not be written into.
const char* const kPackagedResources = "../Resources";
const char* const kUserDataFolder = "Orvelle";

}  // namespace orvelle
