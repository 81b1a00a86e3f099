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

// Each of these process-wide objects is written only where its comment says.

// Replaced whole when the settings change; a request in flight keeps the
// client it began with alive to its end.
class ClientSlot {
public:
    std::shared_ptr<const VisionClient> load() const;
    ClientSlot& operator=(std::unique_ptr<VisionClient> client);
    void reset();

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const VisionClient> client_;
};

// Null when the service needs a key and none was found. Set on the UI thread;
// read by workers.
extern ClientSlot client;

// Null before start-up and after shutdown. UI thread only.
extern std::unique_ptr<HistoryKeeper> history;

// Never shown; the default parent of the other windows.
extern QPointer<QWidget> root;

// Set by setup_tray_icon, hidden by handle_exit.
extern QPointer<QSystemTrayIcon> icon;

// UI thread only. last_image may be empty while last_image_encoded holds the
// image (see use_last_image).
extern std::optional<std::uint64_t> last_image_hash;
extern QImage last_image;
extern QByteArray last_image_encoded;

// For the key-listener thread, which may only test for presence. Written on
// the UI thread together with last_image.
extern std::atomic<bool> last_image_present;

// UI thread.
void set_last_image(std::uint64_t hash, const QImage& image, const QByteArray& encoded = {});

void reset_last_image();

// Any thread; does not wait for the loop to end.
void handle_exit(QWidget* root);

}  // namespace orvelle
