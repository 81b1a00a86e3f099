#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>

namespace orvelle {

struct PreparedImage {
    QByteArray base64;  // of the PNG to send; empty when the image cannot be encoded
    QSize original;     // the image's size
    QSize sent;         // the size of the PNG's image (smaller when it had to be scaled)
    bool own = false;   // the PNG is the clipboard's own bytes
};

// Made ready while the user chooses a prompt, so that Enter only has the body
// to assemble. One window, one image.
class ImagePreparation {
public:
    // UI thread. With `own_pixels_hash`, `own_png` is used only if the image
    // hashes to it; without, the caller vouches that it decodes to `image`.
    static std::shared_ptr<ImagePreparation> start(
        const QImage& image, const QByteArray& own_png = {},
        std::optional<std::uint64_t> own_pixels_hash = std::nullopt);

    static PreparedImage prepare(const QImage& image, const QByteArray& own_png,
                                 std::optional<std::uint64_t> own_pixels_hash);

    // Worker threads only; not after drop().
    PreparedImage get() const;

    // The window closed without a request: the result is let go at once.
    void drop();

    // For tests.
    bool finished() const;

private:
    ImagePreparation();

    std::atomic<bool> dropped_{false};
    std::promise<PreparedImage> promise_;
    std::shared_future<PreparedImage> result_;
};

}  // namespace orvelle
