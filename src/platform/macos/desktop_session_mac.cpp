#include "platform/desktop_session.h"

namespace orvelle {

// macOS has one window system; the key listener there sees every key.
void choose_qt_platform(int, char**) {}
void start_desktop_session_integration(QObject*, const ClipboardSource&, std::function<void()>,
                                       QKeyCombination) {}

}  // namespace orvelle
