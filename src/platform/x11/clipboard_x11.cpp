// The clipboard on X11: the XFixes extension, through the toolkit, reports
// every change of the clipboard's owner; between changes nothing is read.
#include "platform/platform.h"

#include "platform/clipboard_mime.h"
#include "platform/x11/clipboard_sources.h"

#include <QClipboard>
#include <QGuiApplication>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvelle {
namespace {

class X11ClipboardSource final : public ClipboardSource {
public:
    X11ClipboardSource() {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                         [this] { ++changes_; });
    }

    QString description() const override { return QStringLiteral("the X11 clipboard"); }

    std::uint64_t change_count() override { return changes_; }

    void notify_changes(std::function<void()> on_change) override {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                         std::move(on_change));
    }

    // Only the encoded types are read, never QClipboard::image() or the
    // decoded image (see read_encoded_clipboard_image).
    void read_image(std::function<void(ClipboardImage)> done) override {
        deliver_clipboard_image(
            std::move(done),
            ClipboardImage{read_encoded_clipboard_image(QGuiApplication::clipboard()->mimeData()),
                           QImage()});
    }

private:
    std::uint64_t changes_ = 1;
};

}  // namespace

std::unique_ptr<ClipboardSource> make_x11_clipboard_source() {
    return std::make_unique<X11ClipboardSource>();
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
