/*
 * Never yields an autostart file on macOS; `why` points to Login Items instead.
 */
#include "platform/autostart.h"

namespace orvelle {

std::optional<AutostartFile> autostart_file(const QString&, const QString&, QString* why) {
    *why = QStringLiteral("On macOS, add Orvelle under System Settings, General, Login Items");
    return std::nullopt;
}

}  // namespace orvelle
