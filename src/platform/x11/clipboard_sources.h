#pragma once

// The clipboard sources of Linux desktops, and which one this session uses.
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

// How this session sees copied images, as make_clipboard_source() decided.
enum class ClipboardPath { not_decided, data_control, x11 };
struct ClipboardChoice {
    ClipboardPath path = ClipboardPath::not_decided;
    QString description;  // the chosen source's
};
ClipboardChoice session_clipboard_choice();

}  // namespace orvelle
