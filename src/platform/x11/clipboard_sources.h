#pragma once

// The clipboard sources of Linux desktops.
#include "platform/platform.h"

#include <QString>

#include <memory>

namespace orvelle {

// The X11 clipboard, through the toolkit (also XWayland's).
std::unique_ptr<ClipboardSource> make_x11_clipboard_source();

// The compositor named by WAYLAND_DISPLAY, through its data-control protocol;
// none when there is no compositor to reach, it does not answer within the
// clipboard's read budget, or it offers no data-control protocol.
std::unique_ptr<ClipboardSource> make_wayland_clipboard_source();

// Whether `source` reads the compositor's clipboard through data-control,
// and so sees what every program copies.
bool reads_data_control(const ClipboardSource& source);

}  // namespace orvelle
