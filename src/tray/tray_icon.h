#pragma once

#include <QString>

class QWidget;

namespace orvelle {

// Builds the tray icon ("ClipboardWatcher", hover title "Orvelle") and its
// menu, stores it in `icon` and shows it; returns at once. Throws
// ResourceFileError when "11.png" is missing or unreadable. Without a system
// tray it says so on standard output and the rest of the program runs on.
void setup_tray_icon(QWidget* root);

// The action of the two mode items: stores `mode` in the settings file and,
// once it is stored, makes it the mode the menu marks. Returns whether the
// file was written.
bool change_trigger_mode(const QString& mode);

// Makes the menu mark the mode "config.json" holds, after the settings
// window saved it.
void refresh_trigger_mode();

}  // namespace orvelle
