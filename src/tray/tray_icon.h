#pragma once

#include <QString>

class QWidget;

namespace orvelle {

// Throws ResourceFileError when "11.png" is missing or unreadable. Without a
// system tray the program runs on, after one line.
void setup_tray_icon(QWidget* root);

// The menu marks the mode only once the file holds it.
bool change_trigger_mode(const QString& mode);

void refresh_trigger_mode();

}  // namespace orvelle
