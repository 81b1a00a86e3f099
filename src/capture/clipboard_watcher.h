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

// Milliseconds between the end of one clipboard check and the next.
inline constexpr int kClipboardCheckIntervalMs = 2000;

// How long a reported clipboard change waits for the next one before it is
// checked: a program that takes the clipboard several times in a row (a
// screenshot tool offering its formats step by step) does so within about a
// millisecond (bench/README.md), and is read once after the burst. The wait
// adds to every copy's way to the window, so it is kept short.
inline constexpr int kClipboardChangeDebounceMs = 10;

// Watches one clipboard source for new images and records them in
// last_image_hash and last_image. Lives on the UI thread. The program has one
// (the functions below use it); a test may make its own, with its own source.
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

    // What the watcher knows of the clipboard. It looks every two seconds for
    // the whole run, mostly at a clipboard that has not changed, and a 4K
    // screenshot is costly to fetch, decode and hash; so:
    // - while the source's change count stands, the clipboard is not read;
    // - after a change, equal encoded bytes mean equal pixels, so only new
    //   bytes are decoded and hashed. A digest of the bytes is kept rather
    //   than the bytes, and no decoded image: the one worth keeping is
    //   last_image.
    std::optional<std::uint64_t> change_count_;                 // the source's, at the last read
    std::optional<std::array<std::uint64_t, 2>> bytes_digest_;  // of the encoded image last read
    // Bumped for every new encoded image read; a decode whose generation is
    // no longer the newest is dropped, so a newer image always wins. Shared
    // with the decode workers, which skip work already superseded.
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> newest_generation_;
    bool decoding_ = false;  // the newest generation's decode is in flight
    // For the check that started it: the prompt windows' owner, and the mode
    // it read (none for a check started by a change, which reads it at the end).
    QPointer<QWidget> root_;
    std::optional<QString> mode_;

    // Reads started and not yet delivered, and the newest read delivered: a
    // read that comes back after a newer one has is stale and dropped.
    int reads_in_flight_ = 0;
    std::uint64_t reads_started_ = 0;
    std::uint64_t newest_read_delivered_ = 0;

    // Reported changes are checked once their burst is over.
    QTimer debounce_;
    bool watching_changes_ = false;
    // Lets go of last_image's pixels once nothing uses them.
    QTimer let_go_;
    // Callers of use_last_image waiting for its pixels to be decoded again;
    // one decode serves them all.
    std::vector<std::function<void(const QImage&)>> waiting_for_pixels_;
};

// The program's watcher, made on first use with the platform's clipboard
// source; it goes with the application.
ClipboardWatcher& clipboard_watcher();

// The clipboard's content when it is a bitmap image; no image for text, files
// or an empty clipboard. The clipboard is only read; the image is decoded
// here, on the calling thread.
std::optional<QImage> get_clipboard_image();

// One clipboard check without arming the next (UI thread): reads the trigger
// mode, looks for a new image and records it, opening the prompt-choice
// window in mode "auto". While the UI loop runs, a new image is decoded and
// hashed on a worker and recorded when that is done; with no loop running
// (the first check at start-up) it is decoded here, before this returns.
void check_clipboard(QWidget* root);

// One check, then the next armed through UiDispatcher whatever happened in
// this one, so the chain never breaks. The first call also has every
// clipboard change the platform reports checked at once, after
// kClipboardChangeDebounceMs, between the periodic checks.
void check_clipboard_periodically(QWidget* root);

// Calls `use` on this (UI) thread with last_image. Its pixels are let go while
// nothing else uses them, where its encoded bytes are kept; they are then
// decoded again first, on a worker, and `use` runs when that is done (at once
// with no UI loop running). Not called when there is no last image, nor when
// its kept bytes no longer decode to it (an error line says so).
void use_last_image(std::function<void(const QImage&)> use);

// Whether a new image read by a check is still being decoded (for tests and
// benchmarks).
bool clipboard_check_pending();

}  // namespace orvelle
