#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace orvelle {

// Never cleared: the source writes every byte it returns.
class PieceBuffer {
public:
    // Earlier contents are not kept when it grows.
    std::uint8_t* reserve(std::size_t size);

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

// Valid until the next call on the same thread. Called from several threads
// at once, and for a piece more than once: the bytes must be the same.
using PieceSource =
    std::function<std::span<const std::uint8_t>(std::size_t index, PieceBuffer& buffer)>;

// One zlib stream (RFC 1950); the calling thread counts in `thread_count`.
// Every piece starts the compressor's window afresh, so pieces should be
// large (a megabyte or so) to cost little in size.
void append_zlib_stream(QByteArray& out, std::size_t piece_count, std::size_t thread_count,
                        int level, const PieceSource& source);

}  // namespace orvelle
