#pragma once

#include <QString>

namespace orvelle {

// Empty when the program runs unpackaged: kPackagedResources, relative to the
// program's folder, then holds no icon.
QString installed_resources_dir();

// Where an installed program keeps key, settings and prompts: the package's
// own folders are not writable by the user.
QString per_user_data_dir();

// For the lock and socket: $XDG_RUNTIME_DIR or Qt's 0700 fallback, the
// per-user $TMPDIR on macOS. Empty when there is none.
QString per_user_runtime_dir();

// One definition per platform.
extern const char* const kPackagedResources;
extern const char* const kUserDataFolder;

}  // namespace orvelle
