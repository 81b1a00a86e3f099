#include "platform/installed_resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace orvelle {

QString installed_resources_dir() {
    // Installed as <prefix>/bin/orvelle with <prefix>/share/orvelle/11.png; a
    // build folder has no such neighbour.
    const QString dir = QDir(QCoreApplication::applicationDirPath())
                            .absoluteFilePath(QStringLiteral("../share/orvelle"));
    return QFileInfo::exists(dir + QStringLiteral("/11.png")) ? QDir::cleanPath(dir) : QString();
}

QString per_user_data_dir() {
    // ~/.local/share/orvelle (or $XDG_DATA_HOME/orvelle)
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/orvelle");
}

}  // namespace orvelle
