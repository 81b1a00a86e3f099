#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

namespace orvelle {

// The service's limits for one image.
inline constexpr int kMaxImageSide = 6000;
inline constexpr qsizetype kMaxImageBytes = 5'000'000;

QSize fit_within_side(QSize size, int max_side);

struct ServicePng {
    QByteArray png;    // empty when the image cannot be encoded
    QSize original;    // the image's size
    QSize sent;        // the size of the image in `png`
    bool own = false;  // the clipboard's own bytes, unchanged
};

// Not when stored or deflated at zlib's fastest level, where encoding again
// makes them clearly smaller (bench/README.md). Read from the header alone:
// the caller vouches that the bytes decode to the image.
bool own_png_is_sendable(const QByteArray& png, QSize size);

// Else the image encoded, or a scaled copy just small enough. Writes no line.
// Thread-safe.
ServicePng service_png(const QImage& image, const QByteArray& own_png = {});

void log_scaling(QSize original, QSize sent);

QByteArray png_within_service_limits(const QImage& image);

}  // namespace orvelle
