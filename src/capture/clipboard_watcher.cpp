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

// A decoded clipboard image and its pixel hash; or a null image and the line
// that says why it cannot be used.
struct DecodedImage {
    QImage image;
    std::uint64_t hash = 0;
    QString problem;
    QByteArray encoded;  // what it was decoded from, if anything
};

namespace {

// The largest image taken from the clipboard: 64 million pixels, a screenshot
// of eight 4K screens. Larger ones are ignored, so memory stays bounded.
constexpr qint64 kMaxClipboardPixels = 64'000'000;

// Paletted and 1-bit images are expanded to true colour: their raw data are
// palette indices (so two different pictures could hash equal) and 1-bit rows
// end in padding bits the decoder leaves undefined (so one picture could hash
// differently from one read to the next).
//
// An opaque image with an alpha channel (a screenshot saved as RGBA) is made
// RGB32: its bytes are the same (alpha 0xff), so its hash is too, and the
// preview of an RGB32 image is scaled at once, where an ARGB32 one is first
// converted whole to premultiplied alpha (for a 4K image a fresh 33 MB, over
// 100 ms on the UI thread when the window is built).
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

// An empty image of the size and format the reader will decode to, its pages
// mapped in one call: a 4K image is 8100 pages, and taking a page fault for
// each while decoding costs more than a third of the decode (bench/README.md).
// Qt's PNG reader decodes into an image of the right size and format instead
// of allocating its own; for other readers nothing is prepared.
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

// Decodes, normalizes and hashes an encoded clipboard image; thread-safe. The
// size is checked before decoding: a tiny PNG can describe a gigapixel image,
// and decoding that would take gigabytes.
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

// What the clipboard offered, made a hashed image: decoded when it came
// encoded, or as the platform decoded it.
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

// Tells equal clipboard contents apart from new ones before any decoding.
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

// The encoded bytes are kept beside last_image when they are much smaller than
// its pixels (a 4K screenshot: 2.4 MB of PNG, 33 MB of pixels), so that the
// pixels can be let go while nothing uses them.
QByteArray compact_form(const DecodedImage& decoded) {
    return decoded.encoded.size() * 2 <= decoded.image.sizeInBytes() ? decoded.encoded
                                                                     : QByteArray();
}

// Lets go of last_image's pixels once a window has used them and nothing holds
// them any more (the windows and workers that used them are gone), where its
// encoded bytes are kept; checked every kLetGoCheckMs until then. Only this
// thread copies last_image, so once it is the only holder it stays so. An
// image recorded for F2 and not shown yet keeps its pixels: F2 shows it at
// once; a later F2 for it waits for the decode (about 200 ms for a 4K PNG).
constexpr int kLetGoCheckMs = 500;

// Whether the UI loop runs on this thread: with none, nothing would deliver a
// worker's result, and nothing waits on this thread either.
bool ui_loop_running() { return QThread::currentThread()->loopLevel() > 0; }

// The program's watcher, made on first use and gone with the application.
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

// UI thread: the end of a check whose clipboard image has been decoded.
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

// Starts decoding an image not seen before. Equal encoded bytes, whether
// decoded already or still being decoded, are left alone: they can bring
// nothing new.
void ClipboardWatcher::take_offered_image(QWidget* root, const std::optional<QString>& mode,
                                          ClipboardImage offered) {
    const std::optional<std::array<std::uint64_t, 2>> digest = digest_of(offered);
    if (digest == bytes_digest_) {
        return;
    }
    bytes_digest_ = digest;
    const std::uint64_t generation = ++generation_;
    newest_generation_->store(generation, std::memory_order_relaxed);
    decoding_ = digest.has_value();
    if (!decoding_) {
        return;
    }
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

// Reads the clipboard when it has changed; the image read is taken when it
// arrives.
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

// Clipboard changes the source reports are checked once the burst they
// belong to is over.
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

// UI thread: the pixels decoded again from `encoded`, the kept bytes of the
// image whose hash is `hash`.
void ClipboardWatcher::finish_decoding_again(const QByteArray& encoded, std::uint64_t hash,
                                             const DecodedImage& decoded) {
    std::vector<std::function<void(const QImage&)>> waiting;
    waiting.swap(waiting_for_pixels_);
    // The bytes are held here, so equal data pointers mean the same bytes.
    const bool still_last = last_image_hash == hash && last_image_present.load() &&
                            last_image_encoded.constData() == encoded.constData();
    if (!still_last) {
        // A newer image came meanwhile: it is the last image now.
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
    // A failed check must not break the chain, also for the first check, which
    // runs before the UI loop where nothing else would report it.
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
