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

// The image part of a request, ready to be put into the body.
struct PreparedImage {
    QByteArray base64;  // of the PNG to send; empty when the image cannot be encoded
    QSize original;     // the image's size
    QSize sent;         // the size of the PNG's image (smaller when it had to be scaled)
    bool own = false;   // the PNG is the clipboard's own bytes
};

// The request's image made ready on a worker while the user chooses a prompt,
// so that Enter only has the body to assemble. Made for one window and one
// image: whoever holds it gets that image's bytes and no other.
class ImagePreparation {
public:
    // Starts the work for `image` on a worker (UI thread only). `own_png`
    // are the bytes the image was decoded from, or empty; with
    // `own_pixels_hash` they are used only if the image's pixel hash is that
    // one, without it the caller vouches that they decode to `image`.
    static std::shared_ptr<ImagePreparation> start(
        const QImage& image, const QByteArray& own_png = {},
        std::optional<std::uint64_t> own_pixels_hash = std::nullopt);

    // The same work done here, on the calling thread, and the result.
    static PreparedImage prepare(const QImage& image, const QByteArray& own_png,
                                 std::optional<std::uint64_t> own_pixels_hash);

    // The prepared image, waiting for the worker while it is at work. Worker
    // threads only; not after drop().
    PreparedImage get() const;

    // No request will come (the window was closed without one): work not
    // begun is skipped, and the result is let go as soon as it is made.
    void drop();

    // Whether the work has ended, done or skipped (for tests).
    bool finished() const;

private:
    ImagePreparation();

    std::atomic<bool> dropped_{false};
    std::promise<PreparedImage> promise_;
    std::shared_future<PreparedImage> result_;
};

}  // namespace orvelle
