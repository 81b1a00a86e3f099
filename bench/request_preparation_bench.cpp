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

#include <cstdlib>
#include <iostream>
#include <map>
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
