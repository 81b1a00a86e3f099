/*
 * Turns start-at-login on or off and writes the outcome to *message, which must not be null.
 * Enabling asks autostart_file for the entry's path and content, built from the running
 * executable's path and, when no installed resource folder is found, the current resource folder
 * as working folder. It then creates the entry's folder and writes the file atomically. Disabling
 * removes the file at autostart_entry_path.
 */
#include "app/autostart.h"

#include "platform/autostart.h"
#include "platform/installed_resources.h"
#include "storage/resource_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orvelle {

bool enable_autostart(QString* message) {
    // Unpackaged, the program's data files are in the folder it starts in:
    // the entry starts it in today's resource folder.
    const QString working_folder =
        installed_resources_dir().isEmpty() ? resource_folder() : QString();
    const auto file =
        autostart_file(QCoreApplication::applicationFilePath(), working_folder, message);
    if (!file) {
        return false;
    }
    QString error;
    // A failed mkpath leaves error empty, which selects the folder text in the message below.
    if (!QDir().mkpath(QFileInfo(file->path).absolutePath()) ||
        !write_file_atomically(file->path, file->content, &error)) {
        *message = QStringLiteral("Cannot write %1: %2")
                       .arg(file->path,
                            error.isEmpty() ? QStringLiteral("cannot create its folder") : error);
        return false;
    }
    *message = QStringLiteral("Orvelle will start at login: %1").arg(file->path);
    return true;
}

bool disable_autostart(QString* message) {
    const QString path = autostart_entry_path();
    QFile entry(path);
    if (!entry.exists()) {
        *message = QStringLiteral("Orvelle was not set to start at login");
        return true;
    }
    if (!entry.remove()) {
        *message = QStringLiteral("Cannot remove %1: %2").arg(path, entry.errorString());
        return false;
    }
    *message = QStringLiteral("Orvelle will no longer start at login");
    return true;
}

}  // namespace orvelle
