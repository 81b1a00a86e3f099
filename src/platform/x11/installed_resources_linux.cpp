#include "platform/installed_resources.h"

namespace orvelle {

// Installed as <prefix>/bin/orvelle with <prefix>/share/orvelle/11.png; the
// user's files in ~/.local/share/orvelle (or $XDG_DATA_HOME/orvelle).
const char* const kPackagedResources = "../share/orvelle";
const char* const kUserDataFolder = "orvelle";

}  // namespace orvelle
