#include "tray/icon_image.h"

#include "storage/resource_files.h"

#include <QFileInfo>
#include <QImageReader>

namespace orvelle {

QPixmap load_icon_image() {
    const QString path = resource_path(QStringLiteral("11.png"));
    if (!QFileInfo::exists(path)) {
        throw ResourceFileError(
            QStringLiteral("The icon file 11.png is missing (%1)").arg(path).toStdString());
    }
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull()) {
        throw ResourceFileError(QStringLiteral("The icon file 11.png cannot be read (%1): %2")
                                    .arg(path, reader.errorString())
                                    .toStdString());
    }
    return QPixmap::fromImage(image);
}

}  // namespace orvelle
