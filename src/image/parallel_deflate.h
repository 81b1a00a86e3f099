#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace orvelle {

// A thread's scratch memory for the pieces it produces, kept from one piece
// to the next and never cleared: the source writes every byte it returns.
class PieceBuffer {
public:
    // Room for `size` bytes; earlier contents are not kept when it grows.
    std::uint8_t* reserve(std::size_t size);

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
};

// Gives the bytes of piece `index`, valid until the next call on the same
// thread (typically in `buffer`). Called from several threads at once, and
// for any piece more than once, with the same bytes each time.
using PieceSource =
    std::function<std::span<const std::uint8_t>(std::size_t index, PieceBuffer& buffer)>;

// Appends to `out` one zlib stream (RFC 1950) of the pieces' bytes in order,
// the pieces produced and deflated by libdeflate at `level` on up to
// `thread_count` threads (the calling thread among them). Every piece starts
// the compressor's window afresh, so pieces should be large (a megabyte or
// so) to cost little in size.
void append_zlib_stream(QByteArray& out, std::size_t piece_count, std::size_t thread_count,
                        int level, const PieceSource& source);

}  // namespace orvelle
