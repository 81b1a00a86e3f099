#include "image/parallel_deflate.h"

#include <libdeflate.h>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

// libdeflate compresses a whole buffer at once and cannot flush mid-stream,
// so each piece comes out as a complete deflate stream whose last block is
// marked final and ends at an arbitrary bit. To chain the pieces into one
// stream, a piece's blocks are walked to find that last block; its final bit
// is cleared and an empty stored block pads it to a byte boundary (as zlib's
// sync flush does), so the next piece follows byte-aligned.

namespace orvelle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a deflate stream bit by bit, least significant bit first. Reading
// past the end gives zeros and is caught by the caller through position().
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint64_t position() const { return next_byte_ * 8 - available_; }
    bool overran() const { return position() > std::uint64_t(size_) * 8; }

    // The next `count` (≤ 32) bits without consuming them.
    std::uint32_t peek(int count) {
        if (available_ < count) refill();
        return std::uint32_t(buffer_ & ((std::uint64_t(1) << count) - 1));
    }
    void consume(int count) {
        buffer_ >>= count;
        available_ -= count;
    }
    std::uint32_t read(int count) {
        const std::uint32_t value = peek(count);
        consume(count);
        return value;
    }
    void align_to_byte() { consume(available_ % 8); }
    void skip_bytes(std::size_t count) {
        // Only called aligned: restart the buffer at the byte position.
        next_byte_ = std::size_t(position() / 8) + count;
        buffer_ = 0;
        available_ = 0;
    }

private:
    // Tops the buffer up to at least 57 bits.
    void refill() {
        if (next_byte_ + 8 <= size_) {
            std::uint64_t word;
            std::memcpy(&word, data_ + next_byte_, 8);
            word = qFromLittleEndian(word);
            buffer_ |= word << available_;
            const int bytes = (63 - available_) / 8;
            next_byte_ += std::size_t(bytes);
            available_ += bytes * 8;
            return;
        }
        while (available_ <= 56) {
            const std::uint64_t byte = next_byte_ < size_ ? data_[next_byte_] : 0;
            buffer_ |= byte << available_;
            ++next_byte_;
            available_ += 8;
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_byte_ = 0;
    std::uint64_t buffer_ = 0;
    int available_ = 0;
};

constexpr int kMaxCodeLength = 15;
constexpr int kFastBits = 11;

// A canonical Huffman code: short codes through one table look-up, longer
// ones (rare symbols) code length by code length.
class HuffmanCode {
public:
    bool build(const std::uint8_t* lengths, int symbol_count) {
        std::array<int, kMaxCodeLength + 1> count{};
        for (int s = 0; s < symbol_count; ++s) ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        for (int length = 1; length <= kMaxCodeLength; ++length) {
            left = left * 2 - count[length];
            if (left < 0) return false;  // over-subscribed
        }
        std::array<int, kMaxCodeLength + 2> offset{};
        for (int length = 1; length <= kMaxCodeLength; ++length) {
            offset[length + 1] = offset[length] + count[length];
        }
        std::array<int, kMaxCodeLength + 1> next_code{};
        for (int length = 1, code = 0; length <= kMaxCodeLength; ++length) {
            code = (code + count[length - 1]) << 1;
            next_code[length] = code;
        }
        fast_.fill(0);
        for (int s = 0; s < symbol_count; ++s) {
            const int length = lengths[s];
            if (length == 0) continue;
            symbols_[offset[length]++] = std::uint16_t(s);
            const int code = next_code[length]++;
            if (length > kFastBits) continue;
            int reversed = 0;
            for (int bit = 0; bit < length; ++bit)
                reversed |= ((code >> bit) & 1) << (length - 1 - bit);
            for (int i = reversed; i < (1 << kFastBits); i += 1 << length) {
                fast_[i] = std::uint16_t(s << 4 | length);
            }
        }
        for (int length = 0; length <= kMaxCodeLength; ++length) count_[length] = count[length];
        return true;
    }

    // The next symbol, or -1 for a bit sequence that is no code.
    int decode(BitReader& reader) const {
        const std::uint32_t bits = reader.peek(kMaxCodeLength);
        const std::uint16_t entry = fast_[bits & ((1 << kFastBits) - 1)];
        if (entry != 0) {
            reader.consume(entry & 15);
            return entry >> 4;
        }
        int code = 0;
        int first = 0;
        int index = 0;
        for (int length = 1; length <= kMaxCodeLength; ++length) {
            code |= int(bits >> (length - 1)) & 1;
            const int count = count_[length];
            if (code - count < first) {
                reader.consume(length);
                return symbols_[index + (code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<std::uint16_t, 1 << kFastBits> fast_{};
    std::array<std::uint16_t, kMaxCodeLength + 1> count_{};
    std::array<std::uint16_t, 288> symbols_{};
};

constexpr std::array<std::uint8_t, 29> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtraBits = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                             4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                             9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct FixedCodes {
    HuffmanCode literals;
    HuffmanCode distances;
    FixedCodes() {
        std::array<std::uint8_t, 288> lengths{};
        for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        literals.build(lengths.data(), 288);
        std::array<std::uint8_t, 30> distance_lengths;
        distance_lengths.fill(5);
        distances.build(distance_lengths.data(), 30);
    }
};

bool read_dynamic_codes(BitReader& reader, HuffmanCode& literals, HuffmanCode& distances) {
    static constexpr std::array<std::uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};
    const int literal_count = int(reader.read(5)) + 257;
    const int distance_count = int(reader.read(5)) + 1;
    const int length_code_count = int(reader.read(4)) + 4;
    if (literal_count > 286 || distance_count > 30) return false;
    std::array<std::uint8_t, 19> length_code_lengths{};
    for (int i = 0; i < length_code_count; ++i)
        length_code_lengths[kOrder[i]] = std::uint8_t(reader.read(3));
    HuffmanCode length_code;
    if (!length_code.build(length_code_lengths.data(), 19)) return false;

    std::array<std::uint8_t, 286 + 30> lengths{};
    const int total = literal_count + distance_count;
    for (int i = 0; i < total;) {
        const int symbol = length_code.decode(reader);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = std::uint8_t(symbol);
            continue;
        }
        int repeat = 0;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + int(reader.read(2));
        } else if (symbol == 17) {
            repeat = 3 + int(reader.read(3));
        } else {
            repeat = 11 + int(reader.read(7));
        }
        if (i + repeat > total) return false;
        while (repeat-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    return literals.build(lengths.data(), literal_count) &&
           distances.build(lengths.data() + literal_count, distance_count);
}

// Skips the symbols of one Huffman-coded block up to its end-of-block code.
bool skip_symbols(BitReader& reader, const HuffmanCode& literals, const HuffmanCode& distances) {
    for (;;) {
        const int symbol = literals.decode(reader);
        // Past the end the reader gives zeros, which may well decode.
        if (symbol < 0 || reader.overran()) return false;
        if (symbol < 256) continue;
        if (symbol == 256) return true;
        const int length_symbol = symbol - 257;
        if (length_symbol >= int(kLengthExtraBits.size())) return false;
        reader.read(kLengthExtraBits[length_symbol]);
        const int distance_symbol = distances.decode(reader);
        if (distance_symbol < 0 || distance_symbol >= int(kDistanceExtraBits.size())) return false;
        reader.read(kDistanceExtraBits[distance_symbol]);
        if (reader.overran()) return false;
    }
}

struct FinalBlock {
    std::uint64_t header_bit;  // where its final-block flag is
    std::uint64_t end_bit;     // one past its last bit
};

std::optional<FinalBlock> find_final_block(const Bytes& stream) {
    static const FixedCodes fixed;
    BitReader reader(stream.data(), stream.size());
    HuffmanCode literals;
    HuffmanCode distances;
    for (;;) {
        const std::uint64_t header = reader.position();
        const bool final = reader.read(1) != 0;
        const std::uint32_t type = reader.read(2);
        if (type == 0) {
            reader.align_to_byte();
            const std::uint32_t length = reader.read(16);
            const std::uint32_t complement = reader.read(16);
            if ((length ^ 0xffff) != complement) return std::nullopt;
            reader.skip_bytes(length);
        } else if (type == 1) {
            if (!skip_symbols(reader, fixed.literals, fixed.distances)) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_codes(reader, literals, distances) ||
                !skip_symbols(reader, literals, distances)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        if (reader.overran()) return std::nullopt;
        if (final) return FinalBlock{header, reader.position()};
    }
}

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

Compressor make_compressor(int level) {
    Compressor compressor(libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!compressor) throw std::runtime_error("cannot allocate a deflate compressor");
    return compressor;
}

// One thread's compressor with an output buffer of the compressor's bound,
// both kept from piece to piece. The buffer is left uninitialised: it is
// about the input's size, and a screenshot needs a tenth of it.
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

// Turns a complete deflate stream into one that the next piece can follow:
// final flag cleared, then an empty non-final stored block to the next byte.
bool make_joinable(Bytes& stream) {
    const std::optional<FinalBlock> block = find_final_block(stream);
    if (!block || (block->end_bit + 7) / 8 != stream.size()) return false;
    stream[block->header_bit / 8] &= std::uint8_t(~(1u << (block->header_bit % 8)));
    if (block->end_bit % 8 != 0) {
        // libdeflate pads with zeros already; make sure of it.
        stream.back() &= std::uint8_t((1u << (block->end_bit % 8)) - 1);
    }
    // Three header bits (not final, stored), then padding to a byte boundary.
    stream.resize((block->end_bit + 3 + 7) / 8, 0);
    stream.insert(stream.end(), {0x00, 0x00, 0xff, 0xff});
    return true;
}

struct Piece {
    Bytes deflated;
    std::uint32_t adler = 1;
    std::size_t size = 0;
    bool joinable = false;
};

// zlib's adler32_combine: the checksum of A then B from those of A and B.
std::uint32_t combine_adler32(std::uint32_t first, std::uint32_t second, std::size_t second_size) {
    constexpr std::uint32_t kBase = 65521;
    const std::uint32_t remainder = std::uint32_t(second_size % kBase);
    std::uint32_t sum1 = first & 0xffff;
    std::uint32_t sum2 = std::uint32_t((std::uint64_t(remainder) * sum1) % kBase);
    sum1 += (second & 0xffff) + kBase - 1;
    sum2 += (first >> 16) + (second >> 16) + kBase - remainder;
    if (sum1 >= kBase) sum1 -= kBase;
    if (sum1 >= kBase) sum1 -= kBase;
    if (sum2 >= 2 * kBase) sum2 -= 2 * kBase;
    if (sum2 >= kBase) sum2 -= kBase;
    return sum1 | (sum2 << 16);
}

void append_big_endian(QByteArray& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void append_bytes(QByteArray& out, const Bytes& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

// A stream the walker could not follow (never seen from libdeflate): the
// pieces again, as one stream on this thread.
Bytes deflate_as_one(std::size_t piece_count, int level, const PieceSource& source) {
    Bytes whole;
    PieceBuffer buffer;
    for (std::size_t i = 0; i < piece_count; ++i) {
        const std::span<const std::uint8_t> data = source(i, buffer);
        whole.insert(whole.end(), data.begin(), data.end());
    }
    return Deflater(level).deflate(whole);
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
                piece.joinable = i + 1 == piece_count || make_joinable(piece.deflated);
            }
        } catch (...) {
            errors[thread] = std::current_exception();
            next_piece = piece_count;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < thread_count; ++t) {
            try {
                helpers.emplace_back(work, t);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the others take the pieces
            }
        }
        work(0);
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }

    std::uint32_t adler = pieces[0].adler;
    std::size_t deflated_size = 0;
    bool all_joinable = true;
    for (std::size_t i = 0; i < piece_count; ++i) {
        if (i > 0) adler = combine_adler32(adler, pieces[i].adler, pieces[i].size);
        deflated_size += pieces[i].deflated.size();
        all_joinable = all_joinable && pieces[i].joinable;
    }
    out.reserve(out.size() + qsizetype(deflated_size) + 6);
    // The header's level field only informs; libdeflate sets it the same way.
    const std::uint8_t level_flags = level < 2 ? 0x01 : level < 6 ? 0x5e : level == 6 ? 0x9c : 0xda;
    out.append(char(0x78));
    out.append(char(level_flags));
    if (all_joinable) {
        for (Piece& piece : pieces) {
            append_bytes(out, piece.deflated);
            Bytes().swap(piece.deflated);
        }
    } else {
        append_bytes(out, deflate_as_one(piece_count, level, source));
    }
    append_big_endian(out, adler);
}

}  // namespace orvelle
