#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orvelle {

class ClipboardSource;
struct ClipboardImage;
struct DecodedImage;

inline constexpr int kClipboardCheckIntervalMs = 2000;

// A program taking the clipboard several times in a row (a screenshot tool
// offering its formats step by step) is read once, after the burst. The wait
// adds to every copy's latency; the burst's length is measured in
// bench/README.md.
inline constexpr int kClipboardChangeDebounceMs = 10;

// Records new images in last_image_hash and last_image. UI thread only. The
// program has one (the free functions below); a test may make its own.
class ClipboardWatcher final : public QObject {
    Q_OBJECT
public:
    explicit ClipboardWatcher(std::unique_ptr<ClipboardSource> source, QObject* parent = nullptr);
    ~ClipboardWatcher() override;

    // As the functions of the same name below.
    std::optional<QImage> read_image();
    void check(QWidget* root);
    void check_periodically(QWidget* root);
    void use_last_image(std::function<void(const QImage&)> use);
    bool check_pending() const;
    const ClipboardSource& source() const { return *source_; }

private:
    void watch_changes(QWidget* root);
    void look_at_clipboard(QWidget* root, const std::optional<QString>& mode);
    void take_offered_image(QWidget* root, const std::optional<QString>& mode,
                            ClipboardImage offered);
    void finish_check(std::uint64_t generation, const DecodedImage& decoded);
    void report_new_image(QWidget* root, const QString& current_mode, const DecodedImage& decoded);
    void finish_decoding_again(const QByteArray& encoded, std::uint64_t hash,
                               const DecodedImage& decoded);
    void let_go_of_pixels_when_unused();

    std::unique_ptr<ClipboardSource> source_;

    // Most checks see an unchanged clipboard, and a 4K screenshot is costly to
    // fetch and decode: a standing change count skips the read, and equal
    // bytes (by digest, to keep no copy) skip the decode.
    std::optional<std::uint64_t> change_count_;                 // the source's, at the last read
    std::optional<std::array<std::uint64_t, 2>> bytes_digest_;  // of the encoded image last read
    // A decode whose generation is no longer the newest is dropped, so a newer
    // image always wins; the workers read it to skip superseded work.
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> newest_generation_;
    bool decoding_ = false;  // the newest generation's decode is in flight
    // A check started by a change has no mode yet: it reads it at the end.
    QPointer<QWidget> root_;
    std::optional<QString> mode_;

    // A read that comes back after a newer one has is stale and dropped.
    int reads_in_flight_ = 0;
    std::uint64_t reads_started_ = 0;
    std::uint64_t newest_read_delivered_ = 0;

    QTimer debounce_;
    bool watching_changes_ = false;
    QTimer let_go_;
    // One decode serves every caller waiting for last_image's pixels.
    std::vector<std::function<void(const QImage&)>> waiting_for_pixels_;
};

// Made on first use with the platform's source; it goes with the application.
ClipboardWatcher& clipboard_watcher();

// Decoded on the calling thread; none for text, files or an empty clipboard.
std::optional<QImage> get_clipboard_image();

// One check without arming the next (UI thread); opens the prompt-choice
// window in mode "auto". A new image is decoded on a worker while the loop
// runs; with no loop (the first check at start-up) before this returns.
void check_clipboard(QWidget* root);

// The next check is armed whatever happened in this one, so the chain never
// breaks. The first call also has every reported change checked after
// kClipboardChangeDebounceMs.
void check_clipboard_periodically(QWidget* root);

// Calls `use` on the UI thread with last_image, after decoding its kept bytes
// again on a worker when its pixels were let go. Not called without a last
// image, nor when the bytes no longer decode to it (an error line says so).
void use_last_image(std::function<void(const QImage&)> use);

// For tests and benchmarks.
bool clipboard_check_pending();

}  // namespace orvelle
