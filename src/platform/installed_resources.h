#pragma once

#include <QString>

namespace orvelle {

// Where an installed package keeps the program's read-only resources (the
// icon), or an empty string when the program runs unpackaged, from a build
// folder: the folder at kPackagedResources, relative to the program's own
// folder, when it holds the icon.
QString installed_resources_dir();

// The per-user folder an installed program keeps its data files in (key,
// settings, prompts): kUserDataFolder in the platform's per-user data
// location, writable by the user, unlike the package's own folders.
QString per_user_data_dir();

// The private per-user folder for files that last one session (the running
// program's lock and socket): $XDG_RUNTIME_DIR or the toolkit's fallback of
// mode 0700, the per-user $TMPDIR on macOS. Empty when there is none.
QString per_user_runtime_dir();

// How a package lays the program out; one definition per platform.
extern const char* const kPackagedResources;
extern const char* const kUserDataFolder;

}  // namespace orvelle
