// Any bytes as an answer stream: the reader must not fail, must hold no more
// than its limits, and must give the same answer however the bytes are split
// into reads (the first input byte picks the read sizes).
#include "vision/event_stream.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

struct Outcome {
    std::string text;
    std::string pieces;
    int thinking = 0;
    orvelle::AnswerStreamReader::State state{};
    std::string finish_reason;
    std::string error_code;

    bool operator==(const Outcome&) const = default;
};

template <typename NextSize>
Outcome read(std::string_view stream, NextSize next_size) {
    Outcome outcome;
    orvelle::AnswerStreamReader reader([&](std::string_view piece) { outcome.pieces += piece; },
                                       [&] { ++outcome.thinking; });
    while (!stream.empty()) {
        const std::size_t size = std::min(stream.size(), next_size());
        if (!reader.feed(stream.substr(0, size))) break;
        stream.remove_prefix(size);
    }
    reader.end_of_body();
    reader.close();
    outcome.text = reader.text();
    outcome.state = reader.state();
    outcome.finish_reason = reader.finish_reason();
    outcome.error_code = reader.error_code();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t seed = data[0];
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = read(stream, [&] { return stream.size() + 1; });
    std::size_t turn = 0;
    const Outcome split = read(stream, [&] { return 1 + (seed * 31 + 7 * turn++) % 23; });
    if (!(whole == split)) std::abort();
    if (whole.text != whole.pieces) std::abort();
    if (whole.text.size() > orvelle::AnswerStreamReader::kMaxTextBytes) std::abort();
    return 0;
}
