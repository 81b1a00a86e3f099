#pragma once

// What differs between platforms, and nothing else: each subfolder (x11,
// macos, generic) implements all of it, and ORVELLE_PLATFORM picks one per
// build.
#include "platform/installed_resources.h"
#include "platform/key_listener.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace orvelle {

// The clipboard's image as the platform hands it over: the bytes of an image
// file (PNG, TIFF, ...) where it has them, else a bitmap the toolkit decoded.
// Both empty: the clipboard holds no image.
struct ClipboardImage {
    QByteArray encoded;
    QImage decoded;
};

// Where the clipboard's images come from, and how its changes are told. One
// per watcher, made and used on the UI thread. Whatever the clipboard's owner
// does (offers a type and never sends it, stalls a transfer halfway), no call
// blocks the UI thread for more than a few milliseconds while the UI loop
// runs: the bytes are read on a connection and thread of the source's own,
// within one overall time budget.
class ClipboardSource {
public:
    virtual ~ClipboardSource() = default;

    // How images are seen, for the line at start ("the X11 clipboard", ...).
    virtual QString description() const = 0;

    // A number that differs from the one returned before whenever the
    // clipboard may have changed in between; an equal number means it has
    // not, and need not be read.
    virtual std::uint64_t change_count() = 0;

    // Has `on_change` called on the UI thread soon after each clipboard
    // change, where the platform can tell; where it cannot, never. Called once.
    virtual void notify_changes(std::function<void()> on_change) = 0;

    // Starts reading the clipboard's image and returns. `done` runs later on
    // the UI thread with what was read: empty when the clipboard holds no
    // image, or when its owner did not deliver within the budget (one line
    // says so; the next change or check tries again). Never called after the
    // source is destroyed. With no UI loop running (the first check at
    // start-up), the read is finished and `done` called before this returns.
    virtual void read_image(std::function<void(ClipboardImage)> done) = 0;
};

// The source for this session: on Linux, a Wayland compositor's data-control
// protocol where it offers one, else the X11 clipboard; the pasteboard on
// macOS; the toolkit's clipboard on the generic platform.
std::unique_ptr<ClipboardSource> make_clipboard_source();

// Process-wide settings made first thing in main(), before any thread runs.
void prepare_process();

}  // namespace orvelle
