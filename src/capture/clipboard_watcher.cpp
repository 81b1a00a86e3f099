#include "capture/clipboard_watcher.h"

#include "app/diagnostics.h"
#include "app/process_state.h"
#include "app/resource_files.h"
#include "app/ui_dispatcher.h"
#include "capture/image_hash.h"
#include "windows/analysis_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <exception>

namespace orvelle {
namespace {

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

}  // namespace

void check_clipboard(QWidget* root) {
    const QString current_mode = load_trigger_mode();
    log_line(QStringLiteral("Current trigger mode: %1").arg(current_mode));

    const std::optional<QImage> image = get_clipboard_image();
    if (!image) {
        return;
    }
    const std::uint64_t hash = hash_image_pixels(*image);
    if (last_image_hash && *last_image_hash == hash) {
        return;
    }
    log_line("New image found in clipboard");
    set_last_image(hash, *image);
    if (current_mode == QLatin1String("auto")) {
        show_analysis_confirmation(root, *image);
    } else {
        log_line("Image saved for hotkey trigger");
    }
}

std::optional<QImage> get_clipboard_image() {
    // Read the encoded bytes through the MIME data rather than
    // QClipboard::image(): with an owner that stopped answering, image() tries
    // about a dozen conversions with a 5 s X11 timeout each and blocks the UI
    // for over a minute, where this costs one timeout at most.
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    if (mime == nullptr) {
        return std::nullopt;
    }
    const QStringList formats = mime->formats();
    for (const char* type : kImageTypes) {
        if (!formats.contains(QLatin1String(type))) {
            continue;
        }
        const QByteArray bytes = mime->data(QLatin1String(type));
        if (bytes.isEmpty()) {
            continue;
        }
        QImage image = QImage::fromData(bytes);
        if (!image.isNull()) {
            return normalize_clipboard_image(std::move(image));
        }
    }
    return std::nullopt;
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
