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

// The PNG to send for `image`: the whole image when it is within the
// service's limits, otherwise a smoothly scaled copy, aspect kept, just small
// enough to be, with one diagnostic line giving both sizes. Empty when the
// image cannot be encoded.
QByteArray png_within_service_limits(const QImage& image);

}  // namespace orvelle
