#pragma once

#include <QKeyCombination>
#include <functional>

class QObject;

namespace orvelle {

class ClipboardSource;

// Before the application object exists: on a Wayland session that also runs
// XWayland, Qt is sent to XWayland unless the user chose a platform (the
// QT_QPA_PLATFORM variable or -platform). There the clipboard of every
// program and the keys sent to X11 windows reach Orvelle.
void choose_qt_platform(int argc, char** argv);

// Once start-up is done: on a Wayland session, one line saying what works
// there (how `clipboard`, the watcher's source, sees copied images), and F2 through the desktop's
// GlobalShortcuts portal where it has one: each press the portal reports calls `on_f2`, on the UI
// thread. The portal is offered `hotkey` as the preferred trigger. Nothing changes on other
// sessions.
void start_desktop_session_integration(QObject* parent, const ClipboardSource& clipboard,
                                       std::function<void()> on_f2,
                                       QKeyCombination hotkey = QKeyCombination(Qt::Key_F2));

// Whether the tray's icon is drawn as a template image, which the menu bar
// colours dark or light to match itself, like the system's own items.
bool tray_icon_is_template();

// Whether the session's message bus, which the secret store is reached over,
// is known. Without one, a query would have the D-Bus library start a bus of
// its own for the X display; there is then no store to ask.
bool session_bus_known();

}  // namespace orvelle
