#include "platform/installed_resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace orvelle {

QString installed_resources_dir() {
    // Orvelle.app/Contents/MacOS/orvelle with Orvelle.app/Contents/Resources/11.png.
    const QString dir = QDir(QCoreApplication::applicationDirPath())
                            .absoluteFilePath(QStringLiteral("../Resources"));
    return QFileInfo::exists(dir + QStringLiteral("/11.png")) ? QDir::cleanPath(dir) : QString();
}

QString per_user_data_dir() {
    // ~/Library/Application Support/Orvelle: a signed bundle must not be
    // written into.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Orvelle");
}

}  // namespace orvelle
