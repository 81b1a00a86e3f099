// Pieces deflated apart must join into one zlib stream that an independent
// inflater (zlib's) reads back whole, whatever blocks libdeflate chose for
// each piece: stored ones for noise, fixed codes for tiny pieces, dynamic
// codes for text, long matches for runs, and every length and distance code
// for data that repeats itself at all lengths and distances.
#include "image/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvelle {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Content { kNoise, kText, kZeros, kRepeats };

Bytes make_content(Content content, std::size_t size, unsigned seed) {
    Bytes bytes(size);
    std::mt19937 random(seed);
    static const std::string words[] = {"clipboard ", "screenshot ", "prompt ", "分析 ", "\n"};
    std::size_t i = 0;
    while (i < size) {
        switch (content) {
            case Content::kNoise:
                bytes[i++] = std::uint8_t(random());
                break;
            case Content::kText:
                for (char c : words[random() % 5]) {
                    if (i < size) bytes[i++] = std::uint8_t(c);
                }
                break;
            case Content::kZeros:
                bytes[i++] = 0;
                break;
            case Content::kRepeats:
                if (i < 64 || random() % 4 == 0) {
                    bytes[i++] = std::uint8_t(random());
                } else {
                    // A copy of earlier bytes, 3 to 258 long, from up to 32 KiB back.
                    const std::size_t length = 3 + random() % 256;
                    const std::size_t distance = 1 + random() % std::min<std::size_t>(i, 32768);
                    for (std::size_t k = 0; k < length && i < size; ++k, ++i) {
                        bytes[i] = bytes[i - distance];
                    }
                }
                break;
        }
    }
    return bytes;
}

// The whole stream inflated by zlib; nothing when zlib finds it broken, its
// checksum wrong, or bytes after its end.
std::optional<Bytes> inflate_with_zlib(const QByteArray& stream, std::size_t expected_size) {
    Bytes out(expected_size + 1);  // room for one byte too many, to catch it
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

struct JoinCase {
    const char* name;
    Content content;
    std::vector<std::size_t> piece_sizes;
    int level;
    std::size_t threads;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinedStream : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinedStream, InflatesToThePiecesInOrder) {
    const JoinCase& c = GetParam();
    std::vector<Bytes> pieces;
    Bytes expected;
    for (std::size_t i = 0; i < c.piece_sizes.size(); ++i) {
        pieces.push_back(make_content(c.content, c.piece_sizes[i], unsigned(i + 1)));
        expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
    }

    QByteArray stream("prefix");  // appended to, not overwritten
    append_zlib_stream(stream, pieces.size(), c.threads, c.level,
                       [&](std::size_t index, PieceBuffer&) {
                           return std::span<const std::uint8_t>(pieces.at(index));
                       });

    ASSERT_TRUE(stream.startsWith("prefix"));
    const std::optional<Bytes> inflated = inflate_with_zlib(stream.mid(6), expected.size());
    ASSERT_TRUE(inflated.has_value()) << "zlib rejects the joined stream";
    EXPECT_TRUE(*inflated == expected)
        << "inflated " << inflated->size() << " bytes, expected " << expected.size();
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, JoinedStream,
    testing::Values(
        JoinCase{"one_piece", Content::kText, {100'000}, 6, 2},
        JoinCase{"text_more_pieces_than_threads", Content::kText, {300'000, 1, 250'000, 77}, 4, 2},
        JoinCase{"noise_in_stored_blocks", Content::kNoise, {200'000, 150'000, 9}, 1, 3},
        JoinCase{"noise_uncompressed_level", Content::kNoise, {70'000, 70'000}, 0, 2},
        JoinCase{"zeros_as_long_matches", Content::kZeros, {1'000'000, 1'000'000, 3}, 6, 2},
        JoinCase{"tiny_pieces_with_fixed_codes", Content::kText, {5, 12, 1, 30, 2}, 6, 4},
        JoinCase{"empty_pieces", Content::kText, {0, 40'000, 0, 0, 500}, 4, 2},
        JoinCase{"all_empty", Content::kText, {0, 0}, 6, 2},
        JoinCase{"every_length_and_distance", Content::kRepeats, {400'000, 300'000, 5}, 6, 2},
        JoinCase{"strongest_level", Content::kRepeats, {120'000, 90'000}, 12, 2}),
    [](const auto& info) { return info.param.name; });

TEST(JoinedStream, PassesOnAPieceSourcesFailure) {
    const Bytes data = make_content(Content::kText, 50'000, 1);
    QByteArray stream;
    EXPECT_THROW(append_zlib_stream(stream, 6, 2, 6,
                                    [&](std::size_t index, PieceBuffer&) {
                                        if (index == 3) throw std::runtime_error("no piece 3");
                                        return std::span<const std::uint8_t>(data);
                                    }),
                 std::runtime_error);
}

}  // namespace
}  // namespace orvelle
