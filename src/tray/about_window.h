#pragma once

namespace orvelle {

// Builds and shows one more About window, owned by `root`: the icon and the
// product name, version and rights notice. UI thread only. Throws
// ResourceFileError when "11.png" cannot be loaded.
void show_about_dialog();

}  // namespace orvelle
