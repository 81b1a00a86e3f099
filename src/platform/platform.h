#pragma once

// Everything that differs between the platforms the program is built for,
// and nothing else. Each subfolder (x11, macos, generic) implements all of
// it; the CMake option ORVELLE_PLATFORM picks one per build. The global key
// listener (key_listener.h), the resource folders (installed_resources.h) and
// the desktop session (desktop_session.h) are declared beside this header;
// the files of this folder are shared by every platform.
#include "platform/installed_resources.h"
#include "platform/key_listener.h"

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <functional>

namespace orvelle {

// The clipboard's image as the platform hands it over: the bytes of an image
// file (PNG, TIFF, ...) where it has them, else a bitmap the toolkit decoded.
// Both empty: the clipboard holds no image.
struct ClipboardImage {
    QByteArray encoded;
    QImage decoded;
};

// Reads the clipboard's image (UI thread). The clipboard is never changed.
ClipboardImage read_clipboard_image();

// A number that differs from the one returned before whenever the clipboard
// may have changed in between; an equal number means it has not, and need
// not be read (UI thread).
std::uint64_t clipboard_change_count();

// Has `on_change` called on the UI thread soon after each clipboard change,
// where the platform can tell; where it cannot, never. Called once.
void notify_clipboard_changes(std::function<void()> on_change);

// Process-wide settings made first thing in main(), before any thread runs.
void prepare_process();

}  // namespace orvelle
