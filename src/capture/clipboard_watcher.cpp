#include "capture/clipboard_watcher.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "image/image_hash.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "windows/analysis_window.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImageReader>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <xxhash.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace orvelle {

// A null image comes with the line that says why it cannot be used.
struct DecodedImage {
    QImage image;
    std::uint64_t hash = 0;
    QString problem;
    QByteArray encoded;  // what it was decoded from, if anything
};

namespace {

// A screenshot of eight 4K screens; larger ones are ignored so memory stays
// bounded.
constexpr qint64 kMaxClipboardPixels = 64'000'000;

// Paletted and 1-bit images are expanded to true colour: palette indices could
// make two pictures hash equal, and the undefined padding bits of 1-bit rows
// one picture hash differently. An opaque ARGB32 image is taken as RGB32 (same
// bytes, same hash) because the preview would otherwise convert it whole to
// premultiplied alpha on the UI thread (bench/README.md).
bool is_opaque(const QImage& image) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QRgb all = 0xffffffffu;
        for (int x = 0; x < image.width(); ++x) {
            all &= pixels[x];
        }
        if (qAlpha(all) != 0xff) {
            return false;
        }
    }
    return true;
}

QImage normalize_clipboard_image(QImage image) {
    switch (image.format()) {
        case QImage::Format_Mono:
        case QImage::Format_MonoLSB:
        case QImage::Format_Indexed8:
            return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                 : QImage::Format_RGB32);
        case QImage::Format_ARGB32:
            // Not when shared: that would copy it.
            if (image.isDetached() && is_opaque(image)) {
                image.reinterpretAsFormat(QImage::Format_RGB32);
            }
            return image;
        default:
            return image;
    }
}

DecodedImage normalized_and_hashed(QImage image) {
    DecodedImage result;
    result.image = normalize_clipboard_image(std::move(image));
    result.hash = hash_image_pixels(result.image);
    return result;
}

// Mapping the pages in one call beats a page fault per page during the decode
// (measured: see bench/README.md). Only Qt's PNG reader decodes into an image
// it is given.
QImage prefaulted_image_for(QImageReader& reader, QSize size) {
    const QImage::Format format = reader.imageFormat();
    if (reader.format() != "png" || !size.isValid() || format == QImage::Format_Invalid) {
        return {};
    }
    QImage image(size, format);
    if (!image.isNull()) {
        prefault_pages(image.bits(), std::size_t(image.sizeInBytes()));
    }
    return image;
}

// Thread-safe. The size is checked first: a tiny PNG can describe a gigapixel
// image.
DecodedImage decode_clipboard_image(const QByteArray& bytes) {
    DecodedImage result;
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxClipboardPixels) {
        result.problem = QStringLiteral(
                             "Clipboard image is too large (%1x%2 pixels, at most %3 million); "
                             "ignoring it")
                             .arg(size.width())
                             .arg(size.height())
                             .arg(kMaxClipboardPixels / 1000000);
        return result;
    }
    // The allocation limit must admit the largest allowed image at 8 bytes
    // per pixel (16-bit PNGs decode to 64-bit pixels).
    reader.setAllocationLimit(int(kMaxClipboardPixels * 8 / (1024 * 1024)) + 1);
    QImage image = prefaulted_image_for(reader, size);
    if (!reader.read(&image)) {
        result.problem =
            QStringLiteral("Clipboard holds an image that cannot be decoded (%1); ignoring it")
                .arg(reader.errorString());
        return result;
    }
    return normalized_and_hashed(std::move(image));
}

DecodedImage decode_clipboard_image(const ClipboardImage& offered) {
    if (!offered.encoded.isEmpty()) {
        DecodedImage result = decode_clipboard_image(offered.encoded);
        result.encoded = offered.encoded;
        return result;
    }
    if (offered.decoded.isNull()) {
        return {};
    }
    if (qint64(offered.decoded.width()) * offered.decoded.height() > kMaxClipboardPixels) {
        DecodedImage result;
        result.problem = QStringLiteral(
                             "Clipboard image is too large (%1x%2 pixels, at most %3 million); "
                             "ignoring it")
                             .arg(offered.decoded.width())
                             .arg(offered.decoded.height())
                             .arg(kMaxClipboardPixels / 1000000);
        return result;
    }
    return normalized_and_hashed(offered.decoded);
}

std::optional<std::array<std::uint64_t, 2>> digest_of(const ClipboardImage& offered) {
    XXH128_hash_t digest;
    if (!offered.encoded.isEmpty()) {
        digest = XXH3_128bits(offered.encoded.constData(), size_t(offered.encoded.size()));
    } else if (!offered.decoded.isNull()) {
        digest = XXH3_128bits(offered.decoded.constBits(), size_t(offered.decoded.sizeInBytes()));
    } else {
        return std::nullopt;
    }
    return std::array<std::uint64_t, 2>{digest.low64, digest.high64};
}

// Keeping the encoded bytes, when much smaller than the pixels, lets the
// pixels go while nothing uses them.
QByteArray compact_form(const DecodedImage& decoded) {
    return decoded.encoded.size() * 2 <= decoded.image.sizeInBytes() ? decoded.encoded
                                                                     : QByteArray();
}

// Only this thread copies last_image, so once it is the only holder it stays
// so. An image recorded for F2 and not shown yet keeps its pixels, so the first
// F2 is immediate; a later one waits for a decode (bench/README.md).
constexpr int kLetGoCheckMs = 500;

// With no loop, nothing would deliver a worker's result.
bool ui_loop_running() { return QThread::currentThread()->loopLevel() > 0; }

QPointer<ClipboardWatcher> process_watcher;

}  // namespace

ClipboardWatcher::ClipboardWatcher(std::unique_ptr<ClipboardSource> source, QObject* parent)
    : QObject(parent),
      source_(std::move(source)),
      newest_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    debounce_.setSingleShot(true);
    debounce_.setInterval(kClipboardChangeDebounceMs);
    let_go_.setInterval(kLetGoCheckMs);
    connect(&let_go_, &QTimer::timeout, this, [this] {
        if (last_image.isNull() || last_image_encoded.isEmpty()) {
            let_go_.stop();
        } else if (last_image.isDetached()) {
            last_image = QImage();
            let_go_.stop();
        }
    });
}

// The source goes first, so that no read it finishes reaches a watcher
// partly torn down.
ClipboardWatcher::~ClipboardWatcher() { source_.reset(); }

void ClipboardWatcher::let_go_of_pixels_when_unused() { let_go_.start(); }

void ClipboardWatcher::report_new_image(QWidget* root, const QString& current_mode,
                                        const DecodedImage& decoded) {
    log_line("New image found in clipboard");
    set_last_image(decoded.hash, decoded.image, compact_form(decoded));
    if (current_mode == kAutoMode) {
        let_go_of_pixels_when_unused();
        show_analysis_confirmation(root, decoded.image);
    } else {
        let_go_.stop();
        log_line("Image saved for hotkey trigger");
    }
}

void ClipboardWatcher::finish_check(std::uint64_t generation, const DecodedImage& decoded) {
    if (generation != generation_) {
        return;  // the clipboard has changed since; its newer image wins
    }
    decoding_ = false;
    if (decoded.image.isNull()) {
        log_line(decoded.problem);
        return;
    }
    if (last_image_hash && *last_image_hash == decoded.hash) {
        return;
    }
    report_new_image(root_, mode_ ? *mode_ : load_trigger_mode(), decoded);
}

void ClipboardWatcher::take_offered_image(QWidget* root, const std::optional<QString>& mode,
                                          ClipboardImage offered) {
    const std::optional<std::array<std::uint64_t, 2>> digest = digest_of(offered);
    if (digest == bytes_digest_) {
        return;
    }
    bytes_digest_ = digest;
    if (!digest) {
        // Only a newer image overtakes one still decoding: an owner that
        // serves one paste and then clears the clipboard does so meanwhile.
        return;
    }
    const std::uint64_t generation = ++generation_;
    newest_generation_->store(generation, std::memory_order_relaxed);
    decoding_ = true;
    root_ = root;
    mode_ = mode;
    if (!ui_loop_running()) {
        finish_check(generation, decode_clipboard_image(offered));
        return;
    }
    start_worker([offered = std::move(offered), generation, newest = newest_generation_,
                  self = QPointer<ClipboardWatcher>(this)] {
        if (newest->load(std::memory_order_relaxed) != generation) {
            return;  // superseded before it started
        }
        DecodedImage decoded = decode_clipboard_image(offered);
        if (newest->load(std::memory_order_relaxed) != generation) {
            return;
        }
        UiDispatcher::post(0, [self, generation, decoded = std::move(decoded)] {
            if (self) {
                self->finish_check(generation, decoded);
            }
        });
    });
}

void ClipboardWatcher::look_at_clipboard(QWidget* root, const std::optional<QString>& mode) {
    // Taken before reading: a change during the read gives a new count, and
    // the next check reads again.
    const std::uint64_t change_count = source_->change_count();
    if (change_count_ == change_count) {
        return;
    }
    change_count_ = change_count;
    const std::uint64_t read = ++reads_started_;
    ++reads_in_flight_;
    source_->read_image(
        [this, read, target = QPointer<QWidget>(root), mode](ClipboardImage offered) {
            --reads_in_flight_;
            if (read < newest_read_delivered_) {
                return;
            }
            newest_read_delivered_ = read;
            take_offered_image(target, mode, std::move(offered));
        });
}

void ClipboardWatcher::watch_changes(QWidget* root) {
    if (watching_changes_) {
        return;
    }
    watching_changes_ = true;
    connect(&debounce_, &QTimer::timeout, this, [this, target = QPointer<QWidget>(root)] {
        try {
            look_at_clipboard(target, std::nullopt);
        } catch (const std::exception& error) {
            log_error(std::string("Clipboard check failed: ") + error.what());
        }
    });
    source_->notify_changes([self = QPointer<ClipboardWatcher>(this)] {
        if (self) {
            self->debounce_.start();
        }
    });
}

void ClipboardWatcher::finish_decoding_again(const QByteArray& encoded, std::uint64_t hash,
                                             const DecodedImage& decoded) {
    std::vector<std::function<void(const QImage&)>> waiting;
    waiting.swap(waiting_for_pixels_);
    // The bytes are held here, so equal data pointers mean the same bytes.
    const bool still_last = last_image_hash == hash && last_image_present.load() &&
                            last_image_encoded.constData() == encoded.constData();
    if (!still_last) {
        for (auto& use : waiting) {
            use_last_image(std::move(use));
        }
        return;
    }
    if (last_image.isNull()) {
        if (decoded.image.isNull() || decoded.hash != hash) {
            log_error(
                QStringLiteral("The last image could not be decoded again (%1); not shown")
                    .arg(decoded.image.isNull() ? decoded.problem : QStringLiteral("other pixels"))
                    .toStdString());
            return;
        }
        last_image = decoded.image;
    }
    let_go_of_pixels_when_unused();
    const QImage image = last_image;
    for (auto& use : waiting) {
        use(image);
    }
}

void ClipboardWatcher::use_last_image(std::function<void(const QImage&)> use) {
    if (!last_image.isNull()) {
        let_go_of_pixels_when_unused();
        use(last_image);
        return;
    }
    if (!last_image_present.load() || last_image_encoded.isEmpty() || !last_image_hash) {
        return;
    }
    waiting_for_pixels_.push_back(std::move(use));
    if (waiting_for_pixels_.size() > 1) {
        return;  // a decode is under way
    }
    const QByteArray encoded = last_image_encoded;
    const std::uint64_t hash = *last_image_hash;
    if (!ui_loop_running()) {
        finish_decoding_again(encoded, hash, decode_clipboard_image(encoded));
        return;
    }
    start_worker([encoded, hash, self = QPointer<ClipboardWatcher>(this)] {
        DecodedImage decoded = decode_clipboard_image(encoded);
        UiDispatcher::post(0, [self, encoded, hash, decoded = std::move(decoded)] {
            if (self) {
                self->finish_decoding_again(encoded, hash, decoded);
            }
        });
    });
}

std::optional<QImage> ClipboardWatcher::read_image() {
    std::optional<ClipboardImage> offered;
    source_->read_image([&offered](ClipboardImage image) { offered = std::move(image); });
    while (!offered) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    DecodedImage decoded = decode_clipboard_image(*offered);
    if (decoded.image.isNull()) {
        return std::nullopt;
    }
    return std::move(decoded.image);
}

void ClipboardWatcher::check(QWidget* root) {
    const QString current_mode = load_trigger_mode();
    log_line(QStringLiteral("Current trigger mode: %1").arg(current_mode));
    look_at_clipboard(root, current_mode);
}

bool ClipboardWatcher::check_pending() const { return reads_in_flight_ > 0 || decoding_; }

void ClipboardWatcher::check_periodically(QWidget* root) {
    watch_changes(root);
    // Also for the first check, which runs before the loop where nothing else
    // would report it.
    try {
        check(root);
    } catch (const std::exception& error) {
        log_error(std::string("Clipboard check failed: ") + error.what());
    }
    UiDispatcher::post(kClipboardCheckIntervalMs, [self = QPointer<ClipboardWatcher>(this), root] {
        if (self) {
            self->check_periodically(root);
        }
    });
}

ClipboardWatcher& clipboard_watcher() {
    if (!process_watcher) {
        process_watcher =
            new ClipboardWatcher(make_clipboard_source(), QCoreApplication::instance());
    }
    return *process_watcher;
}

std::optional<QImage> get_clipboard_image() { return clipboard_watcher().read_image(); }

void check_clipboard(QWidget* root) { clipboard_watcher().check(root); }

void check_clipboard_periodically(QWidget* root) { clipboard_watcher().check_periodically(root); }

void use_last_image(std::function<void(const QImage&)> use) {
    clipboard_watcher().use_last_image(std::move(use));
}

bool clipboard_check_pending() { return clipboard_watcher().check_pending(); }

}  // namespace orvelle
