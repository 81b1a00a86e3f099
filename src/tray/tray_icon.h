#pragma once

#include <QString>

class QWidget;

namespace orvelle {

// Builds the tray icon and its menu and shows it; returns at once. Throws
// ResourceFileError when "11.png" is missing or unreadable.
void setup_tray_icon(QWidget* root);

// The action of the two mode items of the tray menu.
void change_trigger_mode(const QString& mode);

}  // namespace orvelle
