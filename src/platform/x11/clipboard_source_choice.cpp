// Which clipboard a Linux session reads. Most Wayland compositors (wlroots
// ones, KWin, Hyprland) hand a copy to XWayland only while an X11 window has
// the focus, so there the X11 clipboard misses what native programs copy;
// their data-control protocol reports every copy. GNOME offers none, and
// fills XWayland's clipboard on every copy.
#include "platform/platform.h"

#include "platform/x11/clipboard_sources.h"

namespace orvelle {

std::unique_ptr<ClipboardSource> make_clipboard_source() {
    std::unique_ptr<ClipboardSource> source;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        source = make_wayland_clipboard_source();
    }
    if (!source) {
        source = make_x11_clipboard_source();
    }
    return source;
}

}  // namespace orvelle
