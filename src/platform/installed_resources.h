#pragma once

#include <QString>

namespace orvelle {

// Where an installed package keeps the program's read-only resources (the
// icon), or an empty string when the program runs unpackaged, from a build
// folder. One implementation per platform, chosen at build time.
QString installed_resources_dir();

// The per-user folder an installed program keeps its data files in (key,
// settings, prompts): writable by the user, unlike the package's own folders.
QString per_user_data_dir();

}  // namespace orvelle
