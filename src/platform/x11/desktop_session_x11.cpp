#include "platform/desktop_session.h"

#include "base/diagnostics.h"
#include "platform/x11/portal_shortcuts.h"
#include "platform/x11/x11_keys.h"

#include <QDBusConnection>
#include <QGuiApplication>

#include <cstring>

namespace orvelle {
namespace {

bool is_set(const char* name) { return !qEnvironmentVariableIsEmpty(name); }

bool platform_chosen(int argc, char** argv) {
    if (is_set("QT_QPA_PLATFORM")) {
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void choose_qt_platform(int argc, char** argv) {
    if (is_set("WAYLAND_DISPLAY") && is_set("DISPLAY") && !platform_chosen(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
}

void start_desktop_session_integration(QObject* parent, std::function<void()> on_f2,
                                       QKeyCombination hotkey) {
    if (!is_set("WAYLAND_DISPLAY")) {
        return;
    }
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb")) {
        log_line(
            "Wayland session: running through XWayland, so copied images are seen from every "
            "program; the F2 key listener hears only X11 windows, so F2 goes through the "
            "desktop's GlobalShortcuts portal");
    } else if (!is_set("DISPLAY")) {
        log_line(QStringLiteral(
                     "Wayland session without XWayland (Qt platform %1): images copied in other "
                     "programs are not seen while they have the focus, and the F2 key listener "
                     "cannot run; F2 works only through the desktop's GlobalShortcuts portal")
                     .arg(platform));
    } else {
        log_line(QStringLiteral(
                     "Wayland session on the Qt platform %1: images copied in other programs "
                     "may not be seen while they have the focus; F2 goes through the desktop's "
                     "GlobalShortcuts portal")
                     .arg(platform));
    }
    auto* portal = new PortalShortcuts(QDBusConnection::sessionBus(), std::move(on_f2), parent);
    if (const QString trigger = portal_trigger_text(hotkey); !trigger.isEmpty()) {
        portal->set_preferred_trigger(trigger);
    }
    portal->start();
}

}  // namespace orvelle
