#include "platform/installed_resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace orvelle {

QString installed_resources_dir() {
    const QString dir = QDir(QCoreApplication::applicationDirPath())
                            .absoluteFilePath(QString::fromLatin1(kPackagedResources));
    return QFileInfo::exists(dir + QStringLiteral("/11.png")) ? QDir::cleanPath(dir) : QString();
}

QString per_user_data_dir() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QLatin1Char('/') + QString::fromLatin1(kUserDataFolder);
}

QString per_user_runtime_dir() {
    // Not on macOS: there the runtime location is ~/Library/Application
    // Support, the data folder's own parent, where "orvelle" and the data
    // folder "Orvelle" are one folder on a case-insensitive disk.
#if defined(Q_OS_MACOS)
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
#else
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
}

}  // namespace orvelle
