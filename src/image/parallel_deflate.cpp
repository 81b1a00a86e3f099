#include "image/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// libdeflate cannot flush mid-stream, so each piece is a complete stream
// whose final block ends at an arbitrary bit. zlib's inflate with Z_BLOCK
// finds that block (as zlib's gzjoin example does); its final bit is cleared
// and an empty stored block pads to a byte, as zlib's sync flush does.

namespace orvelle {
namespace {

using Bytes = std::vector<std::uint8_t>;

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

Compressor make_compressor(int level) {
    Compressor compressor(libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!compressor) throw std::runtime_error("cannot allocate a deflate compressor");
    return compressor;
}

// The output buffer is left uninitialised: it is about the input's size, and
// a screenshot needs a tenth of it.
class Deflater {
public:
    explicit Deflater(int level) : compressor_(make_compressor(level)) {}

    Bytes deflate(std::span<const std::uint8_t> data) {
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor_.get(), data.size());
        if (bound > capacity_) {
            out_ = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
            capacity_ = bound;
        }
        const std::size_t size = libdeflate_deflate_compress(compressor_.get(), data.data(),
                                                             data.size(), out_.get(), bound);
        if (size == 0) throw std::runtime_error("deflate output exceeded its bound");
        return Bytes(out_.get(), out_.get() + size);
    }

private:
    Compressor compressor_;
    std::unique_ptr<std::uint8_t[]> out_;
    std::size_t capacity_ = 0;
};

void make_joinable(Bytes& stream) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    // Where the output goes does not matter: only the positions are needed.
    std::array<std::uint8_t, 1 << 16> discard;
    std::uint64_t final_header_bit = 0;
    std::uint64_t end_bit = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = discard.data();
        z.avail_out = uInt(discard.size());
        status = inflate(&z, Z_BLOCK);
        // At a block boundary (bit 128) fewer than 8 bits of the last byte
        // read are unused (bits 0–2); bit 64 tells that the final block has
        // been read, so the boundary is its end rather than its start.
        if (status == Z_OK && (z.data_type & 128) != 0) {
            const std::uint64_t bit = std::uint64_t(z.total_in) * 8 - (z.data_type & 7);
            ((z.data_type & 64) != 0 ? end_bit : final_header_bit) = bit;
        }
    }
    const bool whole = status == Z_STREAM_END && z.total_in == stream.size();
    inflateEnd(&z);
    if (!whole || (end_bit + 7) / 8 != stream.size()) {
        throw std::logic_error("zlib cannot follow a deflated piece");
    }
    stream[final_header_bit / 8] &= std::uint8_t(~(1u << (final_header_bit % 8)));
    if (end_bit % 8 != 0) {
        // libdeflate pads with zeros already; make sure of it.
        stream.back() &= std::uint8_t((1u << (end_bit % 8)) - 1);
    }
    stream.resize((end_bit + 3 + 7) / 8, 0);
    stream.insert(stream.end(), {0x00, 0x00, 0xff, 0xff});
}

struct Piece {
    Bytes deflated;
    std::uint32_t adler = 1;
    std::size_t size = 0;
};

void append_big_endian(QByteArray& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void append_bytes(QByteArray& out, const Bytes& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace

std::uint8_t* PieceBuffer::reserve(std::size_t size) {
    if (size > capacity_) {
        bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity_ = size;
    }
    return bytes_.get();
}

void append_zlib_stream(QByteArray& out, std::size_t piece_count, std::size_t thread_count,
                        int level, const PieceSource& source) {
    piece_count = std::max<std::size_t>(piece_count, 1);
    thread_count = std::clamp<std::size_t>(thread_count, 1, piece_count);
    std::vector<Piece> pieces(piece_count);
    std::atomic<std::size_t> next_piece{0};
    std::vector<std::exception_ptr> errors(thread_count);
    // Threads take the next piece in turn, so a slow piece holds up no other.
    auto work = [&](std::size_t thread) {
        try {
            Deflater deflater(level);
            PieceBuffer buffer;
            for (std::size_t i; (i = next_piece++) < piece_count;) {
                const std::span<const std::uint8_t> data = source(i, buffer);
                Piece& piece = pieces[i];
                piece.size = data.size();
                piece.adler = libdeflate_adler32(1, data.data(), data.size());
                piece.deflated = deflater.deflate(data);
                if (i + 1 < piece_count) make_joinable(piece.deflated);
            }
        } catch (...) {
            errors[thread] = std::current_exception();
            next_piece = piece_count;
        }
    };
    {
        // std::thread, joined by hand: the libc++ of Apple's compilers has no
        // std::jthread. Reserved first, so that only the start of a thread can
        // throw, and never with a started thread left unjoined.
        std::vector<std::thread> helpers;
        helpers.reserve(thread_count - 1);
        for (std::size_t t = 1; t < thread_count; ++t) {
            try {
                helpers.emplace_back(work, t);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the others take the pieces
            }
        }
        work(0);
        for (std::thread& helper : helpers) helper.join();
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }

    std::uint32_t adler = pieces[0].adler;
    std::size_t deflated_size = 0;
    for (std::size_t i = 0; i < piece_count; ++i) {
        if (i > 0) adler = adler32_combine(adler, pieces[i].adler, z_off_t(pieces[i].size));
        deflated_size += pieces[i].deflated.size();
    }
    out.reserve(out.size() + qsizetype(deflated_size) + 6);
    // The header's level field only informs; libdeflate sets it the same way.
    const std::uint8_t level_flags = level < 2 ? 0x01 : level < 6 ? 0x5e : level == 6 ? 0x9c : 0xda;
    out.append(char(0x78));
    out.append(char(level_flags));
    for (Piece& piece : pieces) {
        append_bytes(out, piece.deflated);
        Bytes().swap(piece.deflated);
    }
    append_big_endian(out, adler);
}

}  // namespace orvelle
