#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace orvelle {

// What the service takes in one image: at most this many pixels a side, and
// at most this many bytes of encoded image.
inline constexpr int kMaxImageSide = 6000;
inline constexpr qsizetype kMaxImageBytes = 5'000'000;

// `size` scaled down, aspect kept (rounded to whole pixels), so that neither
// side is over `max_side`; `size` itself when it already fits.
QSize fit_within_side(QSize size, int max_side);

// The PNG to send for an image, and what became of the image on the way.
struct ServicePng {
    QByteArray png;    // empty when the image cannot be encoded
    QSize original;    // the image's size
    QSize sent;        // the size of the image in `png`
    bool own = false;  // the clipboard's own bytes, unchanged
};

// Whether `png`, the bytes an image of `size` was decoded from, can go to the
// service as they are: a PNG of that size within the service's limits whose
// pixels are not stored, nor deflated at zlib's fastest setting (the header's
// level field), where encoding them again makes them clearly smaller (see
// bench/README.md). The caller vouches that the bytes decode to the image.
bool own_png_is_sendable(const QByteArray& png, QSize size);

// The PNG to send for `image`: `own_png` itself when own_png_is_sendable;
// otherwise the whole image encoded when that is within the limits, or else
// a smoothly scaled copy, aspect kept, just small enough to be. Writes no
// line. Thread-safe.
ServicePng service_png(const QImage& image, const QByteArray& own_png = {});

// The diagnostic line for an image of `original` size that had to be scaled
// to `sent` (giving both sizes); nothing when the two are equal.
void log_scaling(QSize original, QSize sent);

// service_png(image).png, with log_scaling's line.
QByteArray png_within_service_limits(const QImage& image);

}  // namespace orvelle
