// The clipboard on X11: the XFixes extension, through the toolkit, reports
// every change of the clipboard's owner; between changes nothing is read.
#include "platform/platform.h"

#include "platform/clipboard_mime.h"

#include <QClipboard>
#include <QGuiApplication>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvelle {
namespace {

std::uint64_t& changes_seen() {
    static std::uint64_t changes = 1;
    static const bool counting = [] {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] { ++changes; });
        return true;
    }();
    (void)counting;
    return changes;
}

}  // namespace

// Only the encoded types are read, never QClipboard::image() or the decoded
// image (see read_encoded_clipboard_image).
ClipboardImage read_clipboard_image() {
    return ClipboardImage{read_encoded_clipboard_image(QGuiApplication::clipboard()->mimeData()),
                          QImage()};
}

std::uint64_t clipboard_change_count() { return changes_seen(); }

void notify_clipboard_changes(std::function<void()> on_change) {
    changes_seen();  // counted first, so a notified change is never read as unchanged
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, std::move(on_change));
}

void prepare_process() {
#if defined(__GLIBC__)
    // Screenshots pass through buffers of megabytes to tens of megabytes (a
    // 4K image is 33 MB). Once the first such buffer is freed, glibc raises
    // its mmap threshold to 32 MiB and keeps later ones in the heap for
    // reuse: over 60 MB more resident memory for the rest of the run after a
    // few 4K analyses. A fixed threshold returns every buffer of 1 MiB or
    // more to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace orvelle
