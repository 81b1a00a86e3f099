#pragma once

// Start at login, as each system keeps it.
#include <QByteArray>
#include <QString>

#include <optional>

namespace orvelle {

struct AutostartFile {
    QString path;
    QByteArray content;
};

// The file that has the system start `program` at login, in `working_folder`
// when that is not empty. Nothing where the system keeps its own list of such
// programs instead; then `why` tells the user where to set it.
std::optional<AutostartFile> autostart_file(const QString& program, const QString& working_folder,
                                            QString* why);

// Where autostart_file() puts its file; removing it ends the start at login.
QString autostart_entry_path();

// The user's XDG autostart entry, for the platforms whose desktops read one:
// $XDG_CONFIG_HOME/autostart/orvelle.desktop (~/.config/autostart by default).
AutostartFile xdg_autostart_file(const QString& program, const QString& working_folder);

}  // namespace orvelle
