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

}  // namespace orvelle
