/*
 * Works out how this program meets a Wayland desktop and writes that down in the log. When
 * XWayland is present, it steers Qt onto its X11 backend. Under Wayland, it also starts asking the
 * desktop's GlobalShortcuts portal for F2. choose_qt_platform only has an effect if it runs before
 * the QGuiApplication is built, because Qt reads QT_QPA_PLATFORM then.
 * start_desktop_session_integration needs the application to exist, since it queries the platform
 * name and the session bus.
 */
#include "platform/desktop_session.h"

#include "base/diagnostics.h"
#include "platform/x11/clipboard_sources.h"
#include "platform/x11/portal_shortcuts.h"
#include "platform/x11/x11_keys.h"

#include <QDBusConnection>
#include <QGuiApplication>

#include <cstring>

namespace orvelle {
namespace {

bool is_set(const char* name) { return !qEnvironmentVariableIsEmpty(name); }

// True when the user already picked a backend, either through the environment or a
// -platform/--platform flag; argv[0] is skipped and only the flag itself is matched, not its
// value.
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

// How this session sees copied images and hears F2, as one line.
QString wayland_session_line(const ClipboardSource& clipboard) {
    const QString platform = QGuiApplication::platformName();
    QString images;
    if (reads_data_control(clipboard)) {
        images = QStringLiteral("copied images are seen from every program through %1")
                     .arg(clipboard.description());
    } else if (platform == QLatin1String("xcb")) {
        images = QStringLiteral(
            "no data-control protocol is available, so copied images are seen only "
            "through XWayland's X11 clipboard (GNOME fills it on every copy, other compositors "
            "only while an X11 window has the focus)");
    } else {
        images = QStringLiteral(
                     "copied images are not seen while other programs have the focus (no "
                     "data-control protocol is available and the Qt platform is %1)")
                     .arg(platform);
    }
    // DISPLAY being set is taken to mean XWayland is running.
    const QString f2 = is_set("DISPLAY")
                           ? QStringLiteral(
                                 "the F2 key listener hears only X11 windows, so F2 is also asked "
                                 "of the desktop's GlobalShortcuts portal")
                           : QStringLiteral(
                                 "the F2 key listener cannot run without XWayland, so F2 is asked "
                                 "of the desktop's GlobalShortcuts portal");
    return QStringLiteral("Wayland session: %1; %2 (else bind `orvelle --analyze` to a key)")
        .arg(images, f2);
}

}  // namespace

void choose_qt_platform(int argc, char** argv) {
    // Both displays must exist, so xcb can connect, and an explicit choice by the user always
    // wins.
    if (is_set("WAYLAND_DISPLAY") && is_set("DISPLAY") && !platform_chosen(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
}

void start_desktop_session_integration(QObject* parent, const ClipboardSource& clipboard,
                                       std::function<void()> on_f2, QKeyCombination hotkey) {
    // Outside Wayland nothing is logged and no portal is contacted.
    if (!is_set("WAYLAND_DISPLAY")) {
        return;
    }
    log_line(wayland_session_line(clipboard));
    // The portal object is owned by parent through QObject, so no pointer to it is kept here.
    auto* portal = new PortalShortcuts(QDBusConnection::sessionBus(), std::move(on_f2), parent);
    // An empty trigger text leaves the preferred trigger unset rather than sending an empty one.
    if (const QString trigger = portal_trigger_text(hotkey); !trigger.isEmpty()) {
        portal->set_preferred_trigger(trigger);
    }
    portal->start();
}

}  // namespace orvelle
