/*
 * Encodes an image for the vision service on a worker thread, so the result is ready or nearly
 * ready when a request is sent. start hands the worker and the caller shared ownership of one
 * ImagePreparation; the worker fulfils its promise exactly once, and get waits on the shared
 * future. drop marks the result as unwanted, so the worker skips the encoding or discards what it
 * produced.
 */
#include "windows/image_preparation.h"

#include "base/workers.h"
#include "image/image_hash.h"
#include "image/image_limits.h"

#include <chrono>
#include <utility>

namespace orvelle {

// The future is taken here, once, because a promise gives out only one future; get and finished
// both wait on this shared copy.
ImagePreparation::ImagePreparation() : result_(promise_.get_future().share()) {}

PreparedImage ImagePreparation::prepare(const QImage& image, const QByteArray& own_png,
                                        std::optional<std::uint64_t> own_pixels_hash) {
    // The clipboard's own PNG is reused only when it is non-empty and either no hash was given or
    // the image's pixels hash to it; otherwise service_png receives empty bytes.
    const bool own_fits =
        !own_png.isEmpty() && (!own_pixels_hash || hash_image_pixels(image) == *own_pixels_hash);
    ServicePng png = service_png(image, own_fits ? own_png : QByteArray());
    PreparedImage prepared;
    prepared.original = png.original;
    prepared.sent = png.sent;
    prepared.own = png.own;
    prepared.base64 = png.png.toBase64();
    return prepared;
}

std::shared_ptr<ImagePreparation> ImagePreparation::start(
    const QImage& image, const QByteArray& own_png, std::optional<std::uint64_t> own_pixels_hash) {
    // The constructor is private, so std::make_shared cannot reach it and the object is made with
    // new.
    std::shared_ptr<ImagePreparation> preparation(new ImagePreparation);
    start_worker([preparation, image = QImage(image), own_png = QByteArray(own_png),
                  own_pixels_hash]() mutable {
        PreparedImage prepared;
        // A drop before the worker starts skips the encoding and yields an empty PreparedImage.
        if (!preparation->dropped_.load()) {
            prepared = prepare(image, own_png, own_pixels_hash);
        }
        // The pixels go before the worker counts as finished, not whenever
        // its thread is reaped; and when the window has gone meanwhile, the
        // bytes go too rather than with the last holder.
        image = QImage();
        own_png.clear();
        // dropped_ is checked again here: a drop that arrives during encoding still discards the
        // result.
        preparation->promise_.set_value(preparation->dropped_.load() ? PreparedImage{}
                                                                     : std::move(prepared));
        preparation.reset();
    });
    return preparation;
}

PreparedImage ImagePreparation::get() const { return result_.get(); }

void ImagePreparation::drop() { dropped_.store(true); }

bool ImagePreparation::finished() const {
    // A zero wait only polls, so this never blocks.
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace orvelle
