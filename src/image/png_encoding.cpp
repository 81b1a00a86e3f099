/*
 * Encodes a QImage as PNG. 8-bit RGB and RGBA layouts take a writer of its own: fast_source picks
 * the layout and whether alpha is kept, png_row unpacks rows to PNG byte order, filter_rows
 * applies Paeth to a band of rows, and append_zlib_stream deflates the bands on several threads
 * into one IDAT stream between IHDR, an optional iCCP and IEND. Every other format goes to Qt's
 * writer after opaque alpha is dropped. encode_png chooses between the two paths.
 */
#include "image/png_encoding.h"

#include "image/parallel_deflate.h"

#include <libdeflate.h>
#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

// 8-bit images (every screenshot) take a writer of our own, because Qt's is
// several times slower for a PNG only a few percent smaller (measured: see
// bench/README.md). Every other format goes through Qt's writer.

namespace orvelle {
namespace {

// The size and time of each level are in bench/README.md.
constexpr int kDeflateLevel = 4;
// Upper bound on deflate threads; the machine's hardware concurrency can lower it further.
constexpr int kMaxThreads = 8;
// Small enough to stay in the cache, large enough that restarting the
// compressor's window for each costs little in size.
constexpr std::size_t kPieceBytes = 2 << 20;
// The longest chunk data a PNG allows.
constexpr qsizetype kMaxChunk = 0x7fffffff;

// How a scan line's bytes are laid out, which decides how png_row turns it into PNG's R, G, B (,
// A) order.
enum class Layout {
    kQRgb,      // 32-bit QRgb values (0xAARRGGBB)
    kRgba8888,  // bytes R, G, B, A
    kRgb888,    // bytes R, G, B
};

// An image the fast writer can take, with its layout and the channel count it writes; `image` may
// be a converted copy of the caller's.
struct FastSource {
    QImage image;
    Layout layout;
    int channels;  // 3: RGB, 4: RGBA
};

// ANDs a row's pixels with the alpha mask; the result equals the mask only if every pixel's alpha
// is 255. Rows are read as 32-bit words, so callers pass only 32-bit formats.
bool all_opaque(const QImage& image, std::uint32_t alpha_mask) {
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        std::uint32_t all = alpha_mask;
        for (int x = 0; x < image.width(); ++x) all &= line[x];
        if (all != alpha_mask) return false;
    }
    return true;
}

constexpr std::uint32_t kQRgbAlpha = 0xff000000u;
// In RGBA8888 the alpha byte is last in memory, which is the top byte of a 32-bit word on
// little-endian machines and the bottom byte on big-endian ones.
constexpr std::uint32_t kRgba8888Alpha =
    Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? 0xff000000u : 0x000000ffu;

// Premultiplied pixels are the same as plain ones when opaque.
std::optional<FastSource> fast_source(const QImage& image) {
    // RGB32, RGBX8888 and RGB888 are always written as RGB. Formats that may hold alpha are
    // written as RGB when every pixel is opaque; premultiplied ones with transparency are
    // converted to plain, so the PNG carries unpremultiplied values.
    switch (image.format()) {
        case QImage::Format_RGB32:
            return FastSource{image, Layout::kQRgb, 3};
        case QImage::Format_ARGB32:
            return FastSource{image, Layout::kQRgb, all_opaque(image, kQRgbAlpha) ? 3 : 4};
        case QImage::Format_ARGB32_Premultiplied:
            if (all_opaque(image, kQRgbAlpha)) return FastSource{image, Layout::kQRgb, 3};
            return FastSource{image.convertToFormat(QImage::Format_ARGB32), Layout::kQRgb, 4};
        case QImage::Format_RGBX8888:
            return FastSource{image, Layout::kRgba8888, 3};
        case QImage::Format_RGBA8888:
            return FastSource{image, Layout::kRgba8888, all_opaque(image, kRgba8888Alpha) ? 3 : 4};
        case QImage::Format_RGBA8888_Premultiplied:
            if (all_opaque(image, kRgba8888Alpha)) return FastSource{image, Layout::kRgba8888, 3};
            return FastSource{image.convertToFormat(QImage::Format_RGBA8888), Layout::kRgba8888, 4};
        case QImage::Format_RGB888:
            return FastSource{image, Layout::kRgb888, 3};
        default:
            return std::nullopt;
    }
}

// Returns the row in PNG byte order: the scan line itself when it already matches, otherwise
// `scratch`, which must hold width times channels bytes.
const std::uint8_t* png_row(const FastSource& source, int y, std::uint8_t* scratch) {
    const std::uint8_t* line = source.image.constScanLine(y);
    const int width = source.image.width();
    switch (source.layout) {
        case Layout::kQRgb: {
            const auto* pixels = reinterpret_cast<const QRgb*>(line);
            // Channels are taken through qRed, qGreen, qBlue and qAlpha on the QRgb value, so byte
            // order in memory does not matter here.
            std::uint8_t* out = scratch;
            if (source.channels == 3) {
                for (int x = 0; x < width; ++x, out += 3) {
                    out[0] = std::uint8_t(qRed(pixels[x]));
                    out[1] = std::uint8_t(qGreen(pixels[x]));
                    out[2] = std::uint8_t(qBlue(pixels[x]));
                }
            } else {
                for (int x = 0; x < width; ++x, out += 4) {
                    out[0] = std::uint8_t(qRed(pixels[x]));
                    out[1] = std::uint8_t(qGreen(pixels[x]));
                    out[2] = std::uint8_t(qBlue(pixels[x]));
                    out[3] = std::uint8_t(qAlpha(pixels[x]));
                }
            }
            return scratch;
        }
        case Layout::kRgba8888:
            // RGBA with alpha kept is already R, G, B, A in memory; when alpha is dropped, every
            // fourth byte is skipped.
            if (source.channels == 4) return line;
            for (int x = 0; x < width; ++x) {
                scratch[3 * x] = line[4 * x];
                scratch[3 * x + 1] = line[4 * x + 1];
                scratch[3 * x + 2] = line[4 * x + 2];
            }
            return scratch;
        case Layout::kRgb888:
            return line;
    }
    return line;
}

// 16-bit arithmetic lets the compiler pack eight or more bytes per vector
// operation.
inline std::uint8_t paeth(std::uint8_t left, std::uint8_t up, std::uint8_t up_left) {
    const std::int16_t a = left;
    const std::int16_t b = up;
    const std::int16_t c = up_left;
    // pa, pb and pc are the distances of up, left and up-left from left + up - up-left, and ties
    // favour left, then up. Example: left 10, up 20, up-left 15 give pa 5, pb 5, pc 0, so the
    // prediction is 15.
    std::int16_t pa = std::int16_t(b - c);
    std::int16_t pb = std::int16_t(a - c);
    std::int16_t pc = std::int16_t(a + b - 2 * c);
    pa = pa < 0 ? std::int16_t(-pa) : pa;
    pb = pb < 0 ? std::int16_t(-pb) : pb;
    pc = pc < 0 ? std::int16_t(-pc) : pc;
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

constexpr std::uint8_t kPaethFilter = 4;

// Every row takes Paeth: choosing the best filter per row, libpng's way, is
// barely smaller and much slower (bench/README.md).
template <int Bpp>
void filter_row(const std::uint8_t* prev, const std::uint8_t* cur, std::size_t n,
                std::uint8_t* out) {
    // Each output row is the filter-type byte followed by n filtered bytes, n + 1 in all.
    out[0] = kPaethFilter;
    std::uint8_t* row = out + 1;
    // No left neighbour: the predictor is the byte above.
    for (std::size_t i = 0; i < Bpp; ++i) row[i] = std::uint8_t(cur[i] - prev[i]);
    for (std::size_t i = Bpp; i < n; ++i) {
        row[i] = std::uint8_t(cur[i] - paeth(cur[i - Bpp], prev[i], prev[i - Bpp]));
    }
}

// Filters rows first up to last into `out`, which must hold (last - first) * (row_bytes + 1)
// bytes. A band below the top reads the row above it again, so every band filters on its own yet
// matches a single pass; the top row's predecessor is the all-zero row that PNG prescribes.
void filter_rows(const FastSource& source, int first, int last, std::uint8_t* out) {
    const std::size_t row_bytes = std::size_t(source.image.width()) * source.channels;
    std::vector<std::uint8_t> scratch(3 * row_bytes, 0);
    const std::uint8_t* zero_row = scratch.data();
    std::uint8_t* prev_scratch = scratch.data() + row_bytes;
    std::uint8_t* cur_scratch = scratch.data() + 2 * row_bytes;
    const std::uint8_t* prev = first == 0 ? zero_row : png_row(source, first - 1, prev_scratch);
    for (int y = first; y < last; ++y) {
        const std::uint8_t* cur = png_row(source, y, cur_scratch);
        std::uint8_t* row_out = out + std::size_t(y - first) * (row_bytes + 1);
        if (source.channels == 3) {
            filter_row<3>(prev, cur, row_bytes, row_out);
        } else {
            filter_row<4>(prev, cur, row_bytes, row_out);
        }
        // `prev` may point into a scratch buffer; swapping the buffers keeps the next png_row from
        // overwriting the row `prev` still points at.
        prev = cur;
        std::swap(prev_scratch, cur_scratch);
    }
}

void append_big_endian(QByteArray& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// Writes length, type and data, then a CRC over type and data, as PNG's chunk format requires.
void append_chunk(QByteArray& png, const char* type, const char* data, std::size_t size) {
    append_big_endian(png, std::uint32_t(size));
    const qsizetype start = png.size();
    png.append(type, 4);
    png.append(data, qsizetype(size));
    append_big_endian(png, libdeflate_crc32(0, png.constData() + start, std::size_t(4 + size)));
}

// 1 to 79 printable Latin-1 characters; decoders ignore it.
QByteArray profile_keyword(const QColorSpace& space) {
    // The colour space's description with whitespace collapsed and cut to 79 bytes; "Custom" when
    // that is empty or holds a byte outside printable Latin-1.
    const QByteArray name = space.description().simplified().toLatin1().left(79).trimmed();
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 32 && u <= 126) || u >= 161;
    });
    return name.isEmpty() || !printable ? QByteArray("Custom") : name;
}

// As Qt's writer keeps it, so the decoded image is the same picture.
void append_colour_profile(QByteArray& png, const QImage& image) {
    const QColorSpace space = image.colorSpace();
    const QByteArray profile = space.isValid() ? space.iccProfile() : QByteArray();
    if (profile.isEmpty()) return;
    QByteArray data = profile_keyword(space);
    data.append('\0');  // end of the keyword
    data.append('\0');  // compression method: zlib
    // The profile is compressed as one piece on the calling thread.
    append_zlib_stream(data, 1, 1, kDeflateLevel, [&](std::size_t, PieceBuffer&) {
        return std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(profile.constData()),
            std::size_t(profile.size()));
    });
    append_chunk(png, "iCCP", data.constData(), std::size_t(data.size()));
}

QByteArray write_fast_png(const FastSource& source, int deflate_level, int max_threads) {
    const int width = source.image.width();
    const int height = source.image.height();
    const std::size_t row_bytes = std::size_t(width) * source.channels;
    // Rows per piece: 2 MiB divided by the filtered row size, at least 1 and at most the height.
    // Example: 1920-wide RGB rows take 5761 bytes, giving 364 rows per piece.
    const int rows_per_piece =
        int(std::clamp<std::size_t>(kPieceBytes / (row_bytes + 1), 1, std::size_t(height)));
    const std::size_t piece_count = std::size_t((height + rows_per_piece - 1) / rows_per_piece);
    // hardware_concurrency may report 0, hence the max with 1.
    const std::size_t threads = std::min<std::size_t>(
        std::max(1, max_threads), std::max(1u, std::thread::hardware_concurrency()));
    QByteArray png;
    png.append("\x89PNG\r\n\x1a\n", 8);
    char header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = char(std::uint32_t(width) >> (24 - 8 * i));
        header[4 + i] = char(std::uint32_t(height) >> (24 - 8 * i));
    }
    header[8] = 8;                             // bits per channel
    header[9] = source.channels == 3 ? 2 : 6;  // colour type: RGB or RGBA
    // Compression, filter method and interlacing: 0, the only standard ones.
    append_chunk(png, "IHDR", header, sizeof header);
    append_colour_profile(png, source.image);

    // The IDAT length is unknown until the stream is written, so four zero bytes hold its place.
    const qsizetype idat_start = png.size();
    png.append("\0\0\0\0IDAT", 8);
    append_zlib_stream(png, piece_count, threads, deflate_level,
                       [&](std::size_t piece, PieceBuffer& buffer) {
                           const int first = int(piece) * rows_per_piece;
                           const int last = std::min(height, first + rows_per_piece);
                           const std::size_t size = std::size_t(last - first) * (row_bytes + 1);
                           std::uint8_t* out = buffer.reserve(size);
                           filter_rows(source, first, last, out);
                           return std::span<const std::uint8_t>(out, size);
                       });
    const qsizetype stream_size = png.size() - idat_start - 8;
    // PNG chunk lengths are 31-bit: the stream is copied out and cut into chunks of at most
    // kMaxChunk bytes, each with its own CRC.
    if (stream_size > kMaxChunk) {
        // Too long for one chunk (an image of gigabytes that does not compress).
        const QByteArray stream = png.mid(idat_start + 8);
        png.truncate(idat_start);
        for (qsizetype offset = 0; offset < stream.size(); offset += kMaxChunk) {
            append_chunk(png, "IDAT", stream.constData() + offset,
                         std::size_t(std::min(kMaxChunk, stream.size() - offset)));
        }
    } else {
        // The placeholder length is patched first, then the CRC covers the type and the stream
        // after it.
        for (int i = 0; i < 4; ++i) {
            png[idat_start + i] = char(std::uint32_t(stream_size) >> (24 - 8 * i));
        }
        append_big_endian(png, libdeflate_crc32(0, png.constData() + idat_start + 4,
                                                std::size_t(stream_size) + 4));
    }
    append_chunk(png, "IEND", nullptr, 0);
    return png;
}

// QImage::hasAlphaChannel() tells the format, not the pixels: clipboard images
// often come as ARGB32 with every pixel opaque.
bool has_transparent_pixels(const QImage& image) {
    if (!image.hasAlphaChannel()) {
        return false;
    }
    // Converted to ARGB32 when needed, so that all_opaque reads 32-bit words with alpha in the top
    // byte.
    const QImage argb = image.format() == QImage::Format_ARGB32 ||
                                image.format() == QImage::Format_ARGB32_Premultiplied
                            ? image
                            : image.convertToFormat(QImage::Format_ARGB32);
    return !all_opaque(argb, kQRgbAlpha);
}

// Drops an alpha channel that every pixel leaves opaque, so Qt's writer emits a PNG without alpha.
QImage without_unused_alpha(const QImage& image) {
    if (!image.hasAlphaChannel() || has_transparent_pixels(image)) {
        return image;
    }
    switch (image.format()) {
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied:
        case QImage::Format_RGBA16FPx4:
        case QImage::Format_RGBA16FPx4_Premultiplied:
        case QImage::Format_RGBA32FPx4:
        case QImage::Format_RGBA32FPx4_Premultiplied:
            // Keeps the 16 bits per channel these formats carry.
            return image.convertToFormat(QImage::Format_RGBX64);
        default:
            // Any other format with alpha becomes 8-bit RGB32.
            return image.convertToFormat(QImage::Format_RGB32);
    }
}

QByteArray write_qt_png(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // An empty array marks a failed write, as service_png reads it.
    if (!writer.write(without_unused_alpha(image))) {
        return {};
    }
    return png;
}

}  // namespace

QByteArray encode_png(const QImage& image, int deflate_level, int max_threads) {
    // A null image gives empty bytes, just as a failed write does.
    if (image.isNull()) {
        return {};
    }
    if (const std::optional<FastSource> source = fast_source(image)) {
        return write_fast_png(*source, deflate_level, max_threads);
    }
    return write_qt_png(image);
}

// The default level and thread bound, as service_png uses them.
QByteArray encode_png(const QImage& image) { return encode_png(image, kDeflateLevel, kMaxThreads); }

}  // namespace orvelle
