// Which clipboard a Linux session reads. Most Wayland compositors (wlroots
// ones, KWin, Hyprland) hand a copy to XWayland only while an X11 window has
// the focus, so there the X11 clipboard misses what native programs copy;
// their data-control protocol reports every copy. GNOME offers none, and
// fills XWayland's clipboard on every copy.
#include "platform/platform.h"

#include "platform/x11/clipboard_sources.h"

namespace orvelle {
namespace {

ClipboardChoice& decided() {
    static ClipboardChoice choice;
    return choice;
}

}  // namespace

std::unique_ptr<ClipboardSource> make_clipboard_source() {
    std::unique_ptr<ClipboardSource> source;
    ClipboardPath path = ClipboardPath::x11;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        source = make_wayland_clipboard_source();
        path = ClipboardPath::data_control;
    }
    if (!source) {
        source = make_x11_clipboard_source();
        path = ClipboardPath::x11;
    }
    decided() = {path, source->description()};
    return source;
}

ClipboardChoice session_clipboard_choice() { return decided(); }

}  // namespace orvelle
