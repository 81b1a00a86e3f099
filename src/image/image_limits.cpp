#include "image/image_limits.h"

#include "base/diagnostics.h"
#include "image/png_encoding.h"

#include <algorithm>
#include <cmath>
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
    const double factor = double(max_side) / longest;
    return {std::clamp(int(std::lround(size.width() * factor)), 1, max_side),
            std::clamp(int(std::lround(size.height() * factor)), 1, max_side)};
}

QByteArray png_within_service_limits(const QImage& image) {
    if (image.isNull()) return {};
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
        const double factor = std::sqrt(double(kMaxImageBytes) / double(png.size())) * 0.95;
        size = QSize(std::max(1, int(std::lround(size.width() * factor))),
                     std::max(1, int(std::lround(size.height() * factor))));
        png = encode_png(scaled_to(size));
    }
    if (png.isEmpty() || png.size() > kMaxImageBytes) return {};
    if (size != image.size()) {
        log_line("Image scaled from " + size_text(image.size()) + " to " + size_text(size) +
                 " to fit the service's limits");
    }
    return png;
}

}  // namespace orvelle
