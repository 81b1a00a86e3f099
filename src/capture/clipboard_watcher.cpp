#include "capture/clipboard_watcher.h"

#include "app/diagnostics.h"
#include "app/process_state.h"
#include "app/resource_files.h"
#include "app/ui_dispatcher.h"
#include "capture/image_hash.h"
#include "windows/analysis_window.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageReader>
#include <QMimeData>

#include <exception>

namespace orvelle {
namespace {

// The largest image taken from the clipboard: 64 million pixels, a screenshot
// of eight 4K screens. Larger ones are ignored, so memory stays bounded.
constexpr qint64 kMaxClipboardPixels = 64'000'000;

// Encoded image types we look for, best first. PNG is lossless and what
// screenshot tools put on the clipboard.
constexpr const char* kImageTypes[] = {"image/png", "image/bmp",  "image/x-bmp", "image/jpeg",
                                       "image/gif", "image/tiff", "image/webp"};

// Paletted and 1-bit images are expanded to true colour: their raw data are
// palette indices (so two different pictures could hash equal) and 1-bit rows
// end in padding bits the decoder leaves undefined (so one picture could hash
// differently from one read to the next).
QImage normalize_clipboard_image(QImage image) {
    switch (image.format()) {
        case QImage::Format_Mono:
        case QImage::Format_MonoLSB:
        case QImage::Format_Indexed8:
            return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                 : QImage::Format_RGB32);
        default:
            return image;
    }
}

// What the last read of the clipboard found. The watcher looks every two
// seconds for the whole run, mostly at a clipboard that has not changed, and
// a 4K screenshot costs over 100 ms to fetch, decode and hash; so:
// - while the toolkit reports no change (XFixes on X11), the last result
//   stands and the clipboard is not read at all;
// - after a change, equal encoded bytes mean equal pixels, so only new bytes
//   are decoded and hashed.
struct ClipboardSnapshot {
    bool stale = true;
    QByteArray bytes;  // the encoded image last read; empty: no image
    QImage image;
    std::uint64_t hash = 0;
};

ClipboardSnapshot& snapshot() {
    static ClipboardSnapshot state;
    static const bool watching = [] {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                         [] { snapshot().stale = true; });
        return true;
    }();
    (void)watching;
    return state;
}

// The encoded bytes of the clipboard's image, or empty when it holds none.
//
// Read through the MIME data rather than QClipboard::image(): with an owner
// that stopped answering, image() tries about a dozen conversions with a 5 s
// X11 timeout each and blocks the UI for over a minute, where this costs one
// timeout at most.
QByteArray read_clipboard_image_bytes() {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (mime == nullptr) {
        return {};
    }
    const QStringList formats = mime->formats();
    for (const char* type : kImageTypes) {
        if (formats.contains(QLatin1String(type))) {
            QByteArray bytes = mime->data(QLatin1String(type));
            if (!bytes.isEmpty()) {
                return bytes;
            }
        }
    }
    return {};
}

// Decodes an encoded clipboard image; a null image, with a line saying why,
// when it cannot be used. The size is checked before decoding: a tiny PNG can
// describe a gigapixel image, and decoding that would take gigabytes.
QImage decode_clipboard_image(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxClipboardPixels) {
        log_line(QStringLiteral("Clipboard image is too large (%1x%2 pixels, at most %3 million); "
                                "ignoring it")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(kMaxClipboardPixels / 1000000));
        return {};
    }
    // The allocation limit must admit the largest allowed image at 8 bytes
    // per pixel (16-bit PNGs decode to 64-bit pixels).
    reader.setAllocationLimit(int(kMaxClipboardPixels * 8 / (1024 * 1024)) + 1);
    QImage image = reader.read();
    if (image.isNull()) {
        log_line(QStringLiteral("Clipboard holds an image that cannot be decoded (%1); ignoring it")
                     .arg(reader.errorString()));
    }
    return image;
}

// Brings the snapshot up to date; returns it.
const ClipboardSnapshot& read_clipboard() {
    ClipboardSnapshot& state = snapshot();
    if (!state.stale) {
        return state;
    }
    // Cleared before reading: a change during the read marks it stale again.
    state.stale = false;
    QByteArray bytes = read_clipboard_image_bytes();
    if (bytes == state.bytes) {
        return state;
    }
    state.bytes = std::move(bytes);
    state.image = QImage();
    state.hash = 0;
    if (!state.bytes.isEmpty()) {
        QImage image = decode_clipboard_image(state.bytes);
        if (!image.isNull()) {
            state.image = normalize_clipboard_image(std::move(image));
            state.hash = hash_image_pixels(state.image);
        }
    }
    return state;
}

}  // namespace

std::optional<QImage> get_clipboard_image() {
    const ClipboardSnapshot& state = read_clipboard();
    if (state.image.isNull()) {
        return std::nullopt;
    }
    return state.image;
}

void check_clipboard(QWidget* root) {
    const QString current_mode = load_trigger_mode();
    log_line(QStringLiteral("Current trigger mode: %1").arg(current_mode));

    const ClipboardSnapshot& state = read_clipboard();
    if (state.image.isNull()) {
        return;
    }
    if (last_image_hash && *last_image_hash == state.hash) {
        return;
    }
    const QImage image = state.image;  // shared, not copied
    log_line("New image found in clipboard");
    set_last_image(state.hash, image);
    if (current_mode == QLatin1String("auto")) {
        show_analysis_confirmation(root, image);
    } else {
        log_line("Image saved for hotkey trigger");
    }
}

void check_clipboard_periodically(QWidget* root) {
    // A failed check must not break the chain, also for the first check, which
    // runs before the UI loop where nothing else would report it.
    try {
        check_clipboard(root);
    } catch (const std::exception& error) {
        log_error(std::string("Clipboard check failed: ") + error.what());
    }
    UiDispatcher::post(kClipboardCheckIntervalMs, [root] { check_clipboard_periodically(root); });
}

}  // namespace orvelle
