// Placeholder until the tray lands: only the icon file is checked.
#include "tray/tray_icon.h"

#include "app/diagnostics.h"
#include "app/resource_files.h"

#include <QImage>

namespace orvelle {

void setup_tray_icon(QWidget*) {
    if (QImage(resource_path(QStringLiteral("11.png"))).isNull()) {
        throw ResourceFileError("11.png is missing or not an image");
    }
}

void change_trigger_mode(const QString& mode) {
    if (save_trigger_mode(mode)) {
        log_line(QStringLiteral("Trigger mode changed to: %1").arg(mode));
    }
}

}  // namespace orvelle
