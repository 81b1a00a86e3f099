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

// Nothing where the system keeps its own list of such programs instead; then
// `why` tells the user where to set it.
std::optional<AutostartFile> autostart_file(const QString& program, const QString& working_folder,
                                            QString* why);

QString autostart_entry_path();

// For the platforms whose desktops read one.
AutostartFile xdg_autostart_file(const QString& program, const QString& working_folder);

}  // namespace orvelle
