// Time and size of the image request's body for real screenshots, stage by
// stage, beside Qt's default PNG writer on the same image in the same run.
// The PNG encoder spreads over threads, so every case reports wall time and
// the CPU time of the whole process.
#include "image/image_limits.h"
#include "image/png_encoding.h"
#include "platform/platform.h"
#include "vision/request_body.h"
#include "vision/vision_client.h"

#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QImage>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string_view>
#include <utility>

namespace {

const QString kPrompt = QStringLiteral("请详细描述这张截图的内容。");

// A screenshot by its height (1080, 1440 or 2160) as the clipboard hands it
// over: RGB32 on X11, or ARGB32 (opaque, but with an alpha channel in its
// format), as some applications put it there.
const QImage& screenshot(int height, bool argb32) {
    static std::map<std::pair<int, bool>, QImage> images;
    QImage& image = images[{height, argb32}];
    if (image.isNull()) {
        const QString name = height == 2160 ? QStringLiteral("4k") : QString::number(height);
        const QString path = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-%1-a.png").arg(name);
        const QImage original(path);
        if (original.isNull()) {
            std::cerr << "cannot load " << path.toStdString() << '\n';
            std::exit(1);
        }
        image = original.convertToFormat(argb32 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    }
    return image;
}

const QImage& screenshot_of(const benchmark::State& state) {
    return screenshot(int(state.range(0)), state.range(1) != 0);
}

QByteArray qt_default_png(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// Size of Qt's default output, the yardstick for the encoder's sizes.
double qt_png_bytes(int height, bool argb32) {
    static std::map<std::pair<int, bool>, double> sizes;
    auto [it, added] = sizes.try_emplace({height, argb32}, 0.0);
    if (added) it->second = double(qt_default_png(screenshot(height, argb32)).size());
    return it->second;
}

void report_png_size(benchmark::State& state, std::size_t png_bytes) {
    state.counters["png_bytes"] = double(png_bytes);
    state.counters["size_vs_qt"] =
        double(png_bytes) / qt_png_bytes(int(state.range(0)), state.range(1) != 0);
}

// The whole preparation of an image request: PNG within the limits, Base64, JSON.
void BM_PrepareImageRequest(benchmark::State& state) {
    const QImage& image = screenshot_of(state);
    std::size_t body_bytes = 0;
    for (auto _ : state) {
        const std::string body = orvelle::image_request_body(
            orvelle::png_within_service_limits(image), kPrompt, "glm-4v");
        body_bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = double(body_bytes);
}

void BM_EncodePng(benchmark::State& state) {
    const QImage& image = screenshot_of(state);
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        const QByteArray png = orvelle::encode_png(image);
        png_bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    report_png_size(state, png_bytes);
}

// The reference: QImage::save with Qt's default PNG settings, no conversion.
void BM_QtDefaultPngWriter(benchmark::State& state) {
    const QImage& image = screenshot_of(state);
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        const QByteArray png = qt_default_png(image);
        png_bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    report_png_size(state, png_bytes);
}

// The fast writer across deflate levels and thread counts on the 4K
// screenshot, to choose its settings.
void BM_EncodePngSettings(benchmark::State& state) {
    const QImage& image = screenshot(2160, false);
    const int level = int(state.range(0));
    const int threads = int(state.range(1));
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        const QByteArray png = orvelle::encode_png(image, level, threads);
        png_bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["png_bytes"] = double(png_bytes);
    state.counters["size_vs_qt"] = double(png_bytes) / qt_png_bytes(2160, false);
}

// Base64 and JSON alone, from ready PNG bytes.
void BM_Base64AndJson(benchmark::State& state) {
    const QByteArray png = orvelle::encode_png(screenshot(2160, false));
    std::size_t body_bytes = 0;
    for (auto _ : state) {
        const std::string body = orvelle::image_request_body(png, kPrompt, "glm-4v");
        body_bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = double(body_bytes);
}

// The image body from ready Base64 text, the step left after Enter for an
// image prepared beforehand. Form 0 is the program's (one string, written
// once around the Base64); form 1 passes the whole object through the JSON
// serializer; form 2 is the former way, the Base64 spliced into the
// serialized body's empty "url". All three give the same bytes, checked first.
using Json = nlohmann::ordered_json;

std::string dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json image_body_object(const QString& prompt, const std::string& model, std::string url) {
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", prompt.toUtf8().toStdString()}});
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    Json message = {{"role", "user"}, {"content", std::move(content)}};
    return {{"model", model}, {"messages", Json::array({std::move(message)})}, {"stream", true}};
}

std::string body_spliced(const QByteArray& base64, const QString& prompt,
                         const std::string& model) {
    const std::string frame = dump(image_body_object(prompt, model, ""));
    constexpr std::string_view kEmptyUrl = R"("url":"")";
    const std::size_t at = frame.rfind(kEmptyUrl) + kEmptyUrl.size() - 1;
    std::string body;
    body.reserve(frame.size() + std::size_t(base64.size()));
    body.append(frame, 0, at);
    body.append(base64.constData(), std::size_t(base64.size()));
    body.append(frame, at);
    return body;
}

std::string image_body(int form, const QByteArray& base64, const QString& prompt) {
    switch (form) {
        case 1:
            return dump(image_body_object(prompt, "glm-4v", base64.toStdString()));
        case 2:
            return body_spliced(base64, prompt, "glm-4v");
        default:
            return orvelle::image_request_body_from_base64(base64, prompt, "glm-4v");
    }
}

void BM_ImageBodyFromBase64(benchmark::State& state) {
    static const QByteArray base64 = orvelle::encode_png(screenshot(2160, false)).toBase64();
    const int form = int(state.range(0));
    const QString prompt = QStringLiteral("第一行\n\"引号\" \\ \t\x01 ") + kPrompt;
    if (image_body(form, base64, prompt) != image_body(0, base64, prompt)) {
        state.SkipWithError("the body's bytes differ from the program's");
        return;
    }
    std::size_t body_bytes = 0;
    for (auto _ : state) {
        const std::string body = image_body(form, base64, prompt);
        body_bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = double(body_bytes);
}

void timing(benchmark::internal::Benchmark* bench) {
    bench->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

// The 4K screenshot in both clipboard formats, and the two smaller ones.
void screenshots(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"height", "argb32"})
        ->Args({2160, 0})
        ->Args({2160, 1})
        ->Args({1440, 0})
        ->Args({1080, 0})
        ->Apply(timing);
}

BENCHMARK(BM_PrepareImageRequest)->ArgNames({"height", "argb32"})->Args({2160, 0})->Apply(timing);
BENCHMARK(BM_EncodePng)->Apply(screenshots);
BENCHMARK(BM_QtDefaultPngWriter)->Apply(screenshots);
BENCHMARK(BM_EncodePngSettings)
    ->ArgNames({"level", "threads"})
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2}})
    ->Apply(timing);
BENCHMARK(BM_Base64AndJson)->Apply(timing);
BENCHMARK(BM_ImageBodyFromBase64)->ArgName("form")->DenseRange(0, 2)->Apply(timing);

}  // namespace

int main(int argc, char** argv) {
    // Memory as the program has it: every buffer of a megabyte or more mapped
    // afresh and faulted in page by page, not reused from the heap.
    orvelle::prepare_process();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
