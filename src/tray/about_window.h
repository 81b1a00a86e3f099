#pragma once

namespace orvelle {

// UI thread only. Throws ResourceFileError when "11.png" cannot be loaded.
void show_about_dialog();

}  // namespace orvelle
