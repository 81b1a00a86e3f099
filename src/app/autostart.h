#pragma once

#include <QByteArray>
#include <QString>

namespace orvelle {

// The user's XDG autostart entry for Orvelle:
// $XDG_CONFIG_HOME/autostart/orvelle.desktop (~/.config/autostart by default).
QString autostart_entry_path();

// One argument of a desktop entry's Exec line: quoted, with the characters
// the format reserves escaped, so any path comes back unchanged.
QString desktop_entry_exec_argument(const QString& argument);

// The entry that starts `program` at login; with a non-empty
// `working_folder`, in that folder.
QByteArray autostart_entry(const QString& program, const QString& working_folder);

// Writes the entry for this program (and, when it runs unpackaged, its
// current resource folder), or removes it. `message` says what was done or
// why it failed.
bool enable_autostart(QString* message);
bool disable_autostart(QString* message);

}  // namespace orvelle
