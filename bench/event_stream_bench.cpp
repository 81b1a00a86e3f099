// What reading a streamed answer costs on the worker thread: the event
// reader over a 30 kB Markdown answer, beside parsing the same events' JSON
// alone (the part no reader can skip).
#include "vision/event_stream.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// A 30 kB Markdown answer in pieces of about 8 characters (one token or two,
// as the service sends them), framed as the vendor frames its events.
struct RecordedStream {
    std::string bytes;
    std::vector<std::string> event_data;  // the JSON of each event
    std::size_t answer_bytes = 0;
};

const RecordedStream& recorded_stream() {
    static const RecordedStream stream = [] {
        const std::string paragraph =
            "## 图片分析\n\n这是一张**桌面**截图，包含：\n\n- 终端窗口，运行 `make`\n- 浏览器\n\n"
            "```c\nint main(void) { return 0; }\n```\n\n| 列 | 值 |\n|---|---|\n| a | 1 |\n\n"
            "> 引用的一段话。\n\n";
        std::string answer;
        while (answer.size() < 30'000) answer += paragraph;
        RecordedStream out;
        out.answer_bytes = answer.size();
        const auto add = [&](const nlohmann::json& delta, const char* finish) {
            nlohmann::json choice = {{"index", 0}, {"delta", delta}};
            if (finish != nullptr) choice["finish_reason"] = finish;
            const std::string data = nlohmann::json{
                {"id", "20251215"},
                {"created", 1765790000},
                {"model", "glm-4.5v"},
                {"choices", {choice}}}.dump();
            out.event_data.push_back(data);
            out.bytes += "data: " + data + "\n\n";
        };
        add({{"role", "assistant"}, {"content", "<|begin_of_box|>"}}, nullptr);
        // Pieces end on whole UTF-8 characters, as the service's do.
        for (std::size_t at = 0; at < answer.size();) {
            std::size_t end = std::min(answer.size(), at + 8);
            while (end < answer.size() && (static_cast<unsigned char>(answer[end]) & 0xC0) == 0x80)
                ++end;
            add({{"role", "assistant"}, {"content", answer.substr(at, end - at)}}, nullptr);
            at = end;
        }
        add({{"role", "assistant"}, {"content", "<|end_of_box|>"}}, nullptr);
        add({{"role", "assistant"}, {"content", ""}}, "stop");
        out.bytes += "data: [DONE]\n\n";
        return out;
    }();
    return stream;
}

// The whole stream through the reader, in reads of `state.range(0)` bytes
// (0: one event per read, as a paced stream arrives).
void BM_ReadStream(benchmark::State& state) {
    const RecordedStream& stream = recorded_stream();
    const std::size_t read_size = static_cast<std::size_t>(state.range(0));
    std::vector<std::string_view> reads;
    const std::string_view all = stream.bytes;
    if (read_size == 0) {
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = all.find("\n\n", at) + 2;
            reads.push_back(all.substr(at, end - at));
            at = end;
        }
    } else {
        for (std::size_t at = 0; at < all.size(); at += read_size)
            reads.push_back(all.substr(at, read_size));
    }
    for (auto _ : state) {
        std::size_t shown = 0;
        orvelle::AnswerStreamReader reader([&](std::string_view piece) { shown += piece.size(); });
        for (const std::string_view read : reads) reader.feed(read);
        reader.end_of_body();
        reader.close();
        if (reader.state() != orvelle::AnswerStreamReader::State::done ||
            shown != stream.answer_bytes) {
            state.SkipWithError("the stream was not read whole");
            break;
        }
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["events"] = static_cast<double>(stream.event_data.size());
    state.counters["per_event"] = benchmark::Counter(
        static_cast<double>(stream.event_data.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadStream)->Arg(0)->Arg(1500)->Arg(16384)->Unit(benchmark::kMillisecond);

// Reference: only parsing each event's JSON, no framing, no text handling.
void BM_ParseEventJsonOnly(benchmark::State& state) {
    const RecordedStream& stream = recorded_stream();
    for (auto _ : state) {
        std::size_t members = 0;
        for (const std::string& data : stream.event_data) {
            members += nlohmann::json::parse(data, nullptr, false).size();
        }
        benchmark::DoNotOptimize(members);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["per_event"] = benchmark::Counter(
        static_cast<double>(stream.event_data.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseEventJsonOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
