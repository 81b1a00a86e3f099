#include "process/process_state.h"

#include "base/ui_dispatcher.h"
#include "history/history_keeper.h"
#include "vision/vision_client.h"

#include <QCoreApplication>
#include <QThread>

namespace orvelle {

ClientSlot client;
std::unique_ptr<HistoryKeeper> history;

std::shared_ptr<const VisionClient> ClientSlot::load() const {
    const std::lock_guard lock(mutex_);
    return client_;
}

ClientSlot& ClientSlot::operator=(std::unique_ptr<VisionClient> client) {
    // Destroyed outside the lock, unless a worker still holds it.
    std::shared_ptr<const VisionClient> replaced(std::move(client));
    const std::lock_guard lock(mutex_);
    client_.swap(replaced);
    return *this;
}

void ClientSlot::reset() { *this = nullptr; }
QPointer<QWidget> root;
QPointer<QSystemTrayIcon> icon;
std::optional<std::uint64_t> last_image_hash;
QImage last_image;
QByteArray last_image_encoded;
std::atomic<bool> last_image_present{false};

void set_last_image(std::uint64_t hash, const QImage& image, const QByteArray& encoded) {
    last_image_hash = hash;
    last_image = image;
    last_image_encoded = encoded;
    last_image_present.store(!image.isNull(), std::memory_order_release);
}

void reset_last_image() {
    last_image_hash.reset();
    last_image = QImage();
    last_image_encoded.clear();
    last_image_present.store(false, std::memory_order_release);
}

void handle_exit(QWidget* /*root*/) {
    // exit(), not quit(): Qt 6's quit() first asks every window to close and
    // gives up when one refuses; open windows simply go with the process.
    const auto end_loop = [] { QCoreApplication::exit(0); };
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        UiDispatcher::post(0, [end_loop] {
            if (icon) {
                icon->hide();
            }
            end_loop();
        });
        return;
    }
    // The tray's menu and the signal notifier call from the UI thread: the
    // icon goes now, before any worker still in flight is waited for.
    if (icon) {
        icon->hide();
    }
    UiDispatcher::post(0, end_loop);
}

}  // namespace orvelle
