/*
 * Holds process-wide state: the vision client, root widget, tray icon and last copied image. The
 * two setters update all image fields together; last_image_present is an atomic with release
 * stores, readable without touching the image.
 */
#include "app/process_state.h"

#include "vision/vision_client.h"

namespace orvelle {

std::unique_ptr<VisionClient> client;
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

}  // namespace orvelle
