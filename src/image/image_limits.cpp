/*
 * Turns an image into PNG bytes within the service's side and byte limits. service_png first tries
 * the clipboard's own PNG, which own_png_is_sendable accepts from its header and first IDAT alone.
 * Otherwise it shrinks the image to the side limit, encodes it, and rescales from the original
 * until the bytes fit or eight tries pass. fit_within_side does the side arithmetic for both
 * paths, and png_within_service_limits adds the log line that service_png leaves out.
 */
#include "image/image_limits.h"

#include "base/diagnostics.h"
#include "image/png_encoding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace orvelle {
namespace {

std::string size_text(QSize size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

}  // namespace

QSize fit_within_side(QSize size, int max_side) {
    const int longest = std::max(size.width(), size.height());
    if (longest <= max_side) return size;
    // Example: 8000x3000 with a limit of 6000 gives a factor of 0.75 and 6000x2250; the clamp
    // keeps a very thin side at least 1.
    const double factor = double(max_side) / longest;
    return {std::clamp(int(std::lround(size.width() * factor)), 1, max_side),
            std::clamp(int(std::lround(size.height() * factor)), 1, max_side)};
}

bool own_png_is_sendable(const QByteArray& png, QSize size) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Eight signature bytes plus 25 for the IHDR chunk (length, type, 13 data bytes, CRC) are the
    // least that the reads below need.
    if (png.size() > kMaxImageBytes || png.size() < 8 + 25 ||
        std::memcmp(png.constData(), kSignature, sizeof kSignature) != 0) {
        return false;
    }
    const auto byte_at = [&](qsizetype at) { return std::uint32_t(std::uint8_t(png[at])); };
    const auto word_at = [&](qsizetype at) {
        return byte_at(at) << 24 | byte_at(at + 1) << 16 | byte_at(at + 2) << 8 | byte_at(at + 3);
    };
    // IHDR must come first; its width and height at bytes 16 and 20 must match `size`, which must
    // already be within the side limit.
    if (std::memcmp(png.constData() + 12, "IHDR", 4) != 0 ||
        word_at(16) != std::uint32_t(size.width()) || word_at(20) != std::uint32_t(size.height()) ||
        fit_within_side(size, kMaxImageSide) != size) {
        return false;
    }
    // FLEVEL, the top two bits of the zlib header's second byte, is 0 for the
    // fastest level and for stored.
    for (qsizetype at = 8; at + 8 <= png.size();) {
        const qsizetype length = qsizetype(word_at(at));
        const qsizetype data = at + 8;
        if (length < 0 || data + length + 4 > png.size()) return false;
        if (std::memcmp(png.constData() + at + 4, "IDAT", 4) == 0) {
            // Only the first IDAT is judged; it starts with the zlib header, whose second byte is
            // at data + 1.
            return length >= 2 && (byte_at(data + 1) >> 6) != 0;
        }
        at = data + length + 4;
    }
    return false;
}

ServicePng service_png(const QImage& image, const QByteArray& own_png) {
    ServicePng result{{}, image.size(), image.size(), false};
    if (image.isNull()) return result;
    if (!own_png.isEmpty() && own_png_is_sendable(own_png, image.size())) {
        result.png = own_png;
        result.own = true;
        return result;
    }
    QSize size = fit_within_side(image.size(), kMaxImageSide);
    // Always scaled from the original, so a second try is not a copy of a
    // copy.
    const auto scaled_to = [&](QSize target) {
        return target == image.size()
                   ? image
                   : image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    };
    QByteArray png = encode_png(scaled_to(size));
    // PNG size falls roughly with the pixel count; a little below the ratio
    // so that one more try is rarely needed.
    for (int tries = 0; !png.isEmpty() && png.size() > kMaxImageBytes && tries < 8; ++tries) {
        // Example: 8 MB at 4000x3000 gives sqrt(5/8) * 0.95 ≈ 0.751, so the next try is 3004x2253.
        const double factor = std::sqrt(double(kMaxImageBytes) / double(png.size())) * 0.95;
        size = QSize(std::max(1, int(std::lround(size.width() * factor))),
                     std::max(1, int(std::lround(size.height() * factor))));
        png = encode_png(scaled_to(size));
    }
    // An encoding failure, or eight tries that are still too large, leaves `png` empty with `sent`
    // still the original size.
    if (png.isEmpty() || png.size() > kMaxImageBytes) return result;
    result.png = std::move(png);
    result.sent = size;
    return result;
}

void log_scaling(QSize original, QSize sent) {
    if (sent != original) {
        log_line("Image scaled from " + size_text(original) + " to " + size_text(sent) +
                 " to fit the service's limits");
    }
}

QByteArray png_within_service_limits(const QImage& image) {
    ServicePng png = service_png(image);
    if (!png.png.isEmpty()) log_scaling(png.original, png.sent);
    return std::move(png.png);
}

}  // namespace orvelle
