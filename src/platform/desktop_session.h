#pragma once

#include <QKeyCombination>
#include <functional>

class QObject;

namespace orvelle {

class ClipboardSource;

// Before the application object exists. On Wayland with XWayland, Qt is sent
// to XWayland unless the user chose a platform: there the keys sent to X11
// windows reach Orvelle.
void choose_qt_platform(int argc, char** argv);

// On Wayland: one line saying what works (how `clipboard` sees copied
// images), and the hotkey through the GlobalShortcuts portal where there is
// one (`on_f2` on the UI thread). Nothing on other sessions.
void start_desktop_session_integration(QObject* parent, const ClipboardSource& clipboard,
                                       std::function<void()> on_f2,
                                       QKeyCombination hotkey = QKeyCombination(Qt::Key_F2));

// A template image is coloured by the menu bar to match itself.
bool tray_icon_is_template();

// Without one, a secret-store query would have the D-Bus library start a bus
// of its own for the X display, with no store on it.
bool session_bus_known();

}  // namespace orvelle
