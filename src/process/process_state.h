#pragma once

#include <QByteArray>
#include <QImage>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace orvelle {

class VisionClient;
class HistoryKeeper;

// The handful of process-wide objects the program is built around. Each is
// written only where its comment says.

// Holds the client of the vision service, replaced whole when the settings
// change. A worker takes the client current when its request starts and
// keeps it alive to the end, so a request in flight finishes with the
// settings it began with.
class ClientSlot {
public:
    std::shared_ptr<const VisionClient> load() const;
    ClientSlot& operator=(std::unique_ptr<VisionClient> client);
    void reset();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const VisionClient> client_;
};

// The one client of the vision service; null when no key was found and the
// service needs one. Set on the UI thread (at start and when settings are
// saved); read by worker threads.
extern ClientSlot client;

// The keeper of the history; null until start-up made it and after shutdown.
// Used on the UI thread; its own thread does the work.
extern std::unique_ptr<HistoryKeeper> history;

// The hidden main window: never shown, default parent of the other windows.
extern QPointer<QWidget> root;

// The tray icon; set by setup_tray_icon, hidden by handle_exit.
extern QPointer<QSystemTrayIcon> icon;

// Hash of the last new clipboard image and that image. UI thread only.
// last_image may be empty while last_image_encoded holds the image: its
// pixels are let go while nothing uses them, and decoded again when needed
// (capture/clipboard_watcher.h, use_last_image).
extern std::optional<std::uint64_t> last_image_hash;
extern QImage last_image;
extern QByteArray last_image_encoded;

// Whether there is a last image, its pixels kept or not, for the key-listener
// thread, which may only test for presence. Written on the UI thread together
// with last_image.
extern std::atomic<bool> last_image_present;

// Records a new clipboard image (UI thread), with the encoded bytes it was
// decoded from when they are worth keeping in its place.
void set_last_image(std::uint64_t hash, const QImage& image, const QByteArray& encoded = {});

// Empties last_image_hash, last_image and last_image_encoded.
void reset_last_image();

// Ends the application: the tray icon goes at once, the UI loop is asked to
// end without waiting for it. Callable from any thread.
void handle_exit(QWidget* root);

}  // namespace orvelle
