/*
 * Answers two run-time questions about the desktop session: whether the tray icon is a template
 * image, and whether a D-Bus session bus can be found.
 */
#include "platform/desktop_session.h"

#include <QFileInfo>

namespace orvelle {

bool tray_icon_is_template() {
#if defined(Q_OS_MACOS)
    return true;
#else
    return false;
#endif
}

bool session_bus_known() {
#if defined(Q_OS_LINUX)
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Without the variable, a socket named bus in the runtime folder counts as known.
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
#else
    return true;
#endif
}

}  // namespace orvelle
