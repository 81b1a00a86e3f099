#include "capture/clipboard_watcher.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "image/image_hash.h"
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

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orvelle {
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

// What the watcher knows of the clipboard, on the UI thread. It looks every
// two seconds for the whole run, mostly at a clipboard that has not changed,
// and a 4K screenshot costs over 100 ms to fetch, decode and hash; so:
// - while the platform's change count stands, the clipboard is not read;
// - after a change, equal encoded bytes mean equal pixels, so only new bytes
//   are decoded and hashed. A digest of the bytes is kept rather than the
//   bytes, and no decoded image: the one worth keeping is last_image.
struct WatcherState {
    std::optional<std::uint64_t> change_count;  // the platform's, at the last read
    std::optional<XXH128_hash_t> bytes_digest;  // of the encoded image last read
    // Bumped for every new encoded image read; a decode whose generation is
    // no longer the newest is dropped, so a newer image always wins.
    std::uint64_t generation = 0;
    bool decoding = false;  // the newest generation's decode is in flight
    // For the check that started it: the prompt windows' owner, and the mode
    // it read (none for a check started by a change, which reads it at the end).
    QPointer<QWidget> root;
    std::optional<QString> mode;
};

// The newest generation, for decode workers to skip work already superseded.
std::atomic<std::uint64_t> newest_generation{0};

WatcherState& watcher_state() {
    static WatcherState state;
    return state;
}

bool same_digest(const std::optional<XXH128_hash_t>& a, const std::optional<XXH128_hash_t>& b) {
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    return XXH128_isEqual(*a, *b) != 0;
}

// A decoded clipboard image and its pixel hash; or a null image and the line
// that says why it cannot be used.
struct DecodedImage {
    QImage image;
    std::uint64_t hash = 0;
    QString problem;
    QByteArray encoded;  // what it was decoded from, if anything
};

DecodedImage normalized_and_hashed(QImage image) {
    DecodedImage result;
    result.image = normalize_clipboard_image(std::move(image));
    result.hash = hash_image_pixels(result.image);
    return result;
}

// An empty image of the size and format the reader will decode to, its pages
// mapped in one call: a 4K image is 8100 pages, and taking a page fault for
// each while decoding costs more than a third of the decode (measured 115 ms
// against 7 ms on the development machine). Qt's PNG reader decodes into an
// image of the right size and format instead of allocating its own; for other
// readers nothing is prepared.
QImage prefaulted_image_for(QImageReader& reader, QSize size) {
    const QImage::Format format = reader.imageFormat();
    if (reader.format() != "png" || !size.isValid() || format == QImage::Format_Invalid) {
        return {};
    }
    QImage image(size, format);
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    if (!image.isNull()) {
        const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        const auto start = (std::uintptr_t(image.bits()) + page - 1) & ~(page - 1);
        const auto end =
            (std::uintptr_t(image.bits()) + std::uintptr_t(image.sizeInBytes())) & ~(page - 1);
        if (end > start) {
            // Best effort: an older kernel refuses, and the pages fault in as before.
            (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
        }
    }
#endif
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
std::optional<XXH128_hash_t> digest_of(const ClipboardImage& offered) {
    if (!offered.encoded.isEmpty()) {
        return XXH3_128bits(offered.encoded.constData(), size_t(offered.encoded.size()));
    }
    if (!offered.decoded.isNull()) {
        return XXH3_128bits(offered.decoded.constBits(), size_t(offered.decoded.sizeInBytes()));
    }
    return std::nullopt;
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

QTimer* let_go_timer() {
    static QTimer* timer = [] {
        auto* made = new QTimer(QCoreApplication::instance());
        made->setInterval(kLetGoCheckMs);
        QObject::connect(made, &QTimer::timeout, [made] {
            if (last_image.isNull() || last_image_encoded.isEmpty()) {
                made->stop();
            } else if (last_image.isDetached()) {
                last_image = QImage();
                made->stop();
            }
        });
        return made;
    }();
    return timer;
}

void let_go_of_pixels_when_unused() { let_go_timer()->start(); }

void report_new_image(QWidget* root, const QString& current_mode, const DecodedImage& decoded) {
    log_line("New image found in clipboard");
    set_last_image(decoded.hash, decoded.image, compact_form(decoded));
    if (current_mode == kAutoMode) {
        let_go_of_pixels_when_unused();
        show_analysis_confirmation(root, decoded.image);
    } else {
        let_go_timer()->stop();
        log_line("Image saved for hotkey trigger");
    }
}

// UI thread: the end of a check whose clipboard image has been decoded.
void finish_check(std::uint64_t generation, const DecodedImage& decoded) {
    WatcherState& state = watcher_state();
    if (generation != state.generation) {
        return;  // the clipboard has changed since; its newer image wins
    }
    state.decoding = false;
    if (decoded.image.isNull()) {
        log_line(decoded.problem);
        return;
    }
    if (last_image_hash && *last_image_hash == decoded.hash) {
        return;
    }
    report_new_image(state.root, state.mode ? *state.mode : load_trigger_mode(), decoded);
}

// Whether the UI loop runs on this thread: with none, nothing would deliver a
// worker's result, and nothing waits on this thread either.
bool ui_loop_running() { return QThread::currentThread()->loopLevel() > 0; }

ClipboardSource& clipboard_source() {
    static const std::unique_ptr<ClipboardSource> source = make_clipboard_source();
    return *source;
}

// Reads started and not yet delivered, and the newest read delivered: a read
// that comes back after a newer one has is stale and dropped.
int reads_in_flight = 0;
std::uint64_t reads_started = 0;
std::uint64_t newest_read_delivered = 0;

// Starts decoding an image not seen before. Equal encoded bytes, whether
// decoded already or still being decoded, are left alone: they can bring
// nothing new.
void take_offered_image(QWidget* root, const std::optional<QString>& mode, ClipboardImage offered) {
    WatcherState& state = watcher_state();
    const std::optional<XXH128_hash_t> digest = digest_of(offered);
    if (same_digest(digest, state.bytes_digest)) {
        return;
    }
    state.bytes_digest = digest;
    const std::uint64_t generation = ++state.generation;
    newest_generation.store(generation, std::memory_order_relaxed);
    state.decoding = digest.has_value();
    if (!state.decoding) {
        return;
    }
    state.root = root;
    state.mode = mode;
    if (!ui_loop_running()) {
        finish_check(generation, decode_clipboard_image(offered));
        return;
    }
    start_worker([offered = std::move(offered), generation] {
        if (newest_generation.load(std::memory_order_relaxed) != generation) {
            return;  // superseded before it started
        }
        DecodedImage decoded = decode_clipboard_image(offered);
        if (newest_generation.load(std::memory_order_relaxed) != generation) {
            return;
        }
        UiDispatcher::post(
            0, [generation, decoded = std::move(decoded)] { finish_check(generation, decoded); });
    });
}

// Reads the clipboard when it has changed; the image read is taken when it
// arrives.
void look_at_clipboard(QWidget* root, const std::optional<QString>& mode) {
    WatcherState& state = watcher_state();
    ClipboardSource& source = clipboard_source();
    // Taken before reading: a change during the read gives a new count, and
    // the next check reads again.
    const std::uint64_t change_count = source.change_count();
    if (state.change_count == change_count) {
        return;
    }
    state.change_count = change_count;
    const std::uint64_t read = ++reads_started;
    ++reads_in_flight;
    source.read_image([read, target = QPointer<QWidget>(root), mode](ClipboardImage offered) {
        --reads_in_flight;
        if (read < newest_read_delivered) {
            return;
        }
        newest_read_delivered = read;
        take_offered_image(target, mode, std::move(offered));
    });
}

// A clipboard change reported by the platform, checked once the burst it
// belongs to is over.
void check_clipboard_after_change(QWidget* root) {
    try {
        look_at_clipboard(root, std::nullopt);
    } catch (const std::exception& error) {
        log_error(std::string("Clipboard check failed: ") + error.what());
    }
}

void watch_clipboard_changes(QWidget* root) {
    static QTimer* debounce = nullptr;
    if (debounce != nullptr) {
        return;
    }
    debounce = new QTimer(QCoreApplication::instance());
    debounce->setSingleShot(true);
    debounce->setInterval(kClipboardChangeDebounceMs);
    QObject::connect(debounce, &QTimer::timeout,
                     [target = QPointer<QWidget>(root)] { check_clipboard_after_change(target); });
    clipboard_source().notify_changes([] { debounce->start(); });
}

// Callers of use_last_image waiting for its pixels to be decoded again; one
// decode serves them all.
std::vector<std::function<void(const QImage&)>>& waiting_for_pixels() {
    static std::vector<std::function<void(const QImage&)>> waiting;
    return waiting;
}

// UI thread: the pixels decoded again from `encoded`, the kept bytes of the
// image whose hash is `hash`.
void finish_decoding_again(const QByteArray& encoded, std::uint64_t hash,
                           const DecodedImage& decoded) {
    std::vector<std::function<void(const QImage&)>> waiting;
    waiting.swap(waiting_for_pixels());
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

}  // namespace

void use_last_image(std::function<void(const QImage&)> use) {
    if (!last_image.isNull()) {
        let_go_of_pixels_when_unused();
        use(last_image);
        return;
    }
    if (!last_image_present.load() || last_image_encoded.isEmpty() || !last_image_hash) {
        return;
    }
    std::vector<std::function<void(const QImage&)>>& waiting = waiting_for_pixels();
    waiting.push_back(std::move(use));
    if (waiting.size() > 1) {
        return;  // a decode is under way
    }
    const QByteArray encoded = last_image_encoded;
    const std::uint64_t hash = *last_image_hash;
    if (!ui_loop_running()) {
        finish_decoding_again(encoded, hash, decode_clipboard_image(encoded));
        return;
    }
    start_worker([encoded, hash] {
        DecodedImage decoded = decode_clipboard_image(encoded);
        UiDispatcher::post(0, [encoded, hash, decoded = std::move(decoded)] {
            finish_decoding_again(encoded, hash, decoded);
        });
    });
}

std::optional<QImage> get_clipboard_image() {
    std::optional<ClipboardImage> offered;
    clipboard_source().read_image([&offered](ClipboardImage image) { offered = std::move(image); });
    while (!offered) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    DecodedImage decoded = decode_clipboard_image(*offered);
    if (decoded.image.isNull()) {
        return std::nullopt;
    }
    return std::move(decoded.image);
}

void check_clipboard(QWidget* root) {
    const QString current_mode = load_trigger_mode();
    log_line(QStringLiteral("Current trigger mode: %1").arg(current_mode));
    look_at_clipboard(root, current_mode);
}

bool clipboard_check_pending() { return reads_in_flight > 0 || watcher_state().decoding; }

void check_clipboard_periodically(QWidget* root) {
    watch_clipboard_changes(root);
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
