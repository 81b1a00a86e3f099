// Time and size of the image request's body for a 4K screenshot, stage by
// stage, so a faster PNG encoder can be judged against Qt's default writer.
#include "vision/png_encoding.h"
#include "vision/request_body.h"
#include "vision/vision_client.h"

#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QImage>

#include <cstdlib>
#include <iostream>

namespace {

const QString kPrompt = QStringLiteral("请详细描述这张截图的内容。");

// The screenshot as the clipboard hands it over: RGB32 on X11. The ARGB32
// variant is what some applications put on the clipboard: opaque, but with
// an alpha channel in its format.
const QImage& screenshot(QImage::Format format) {
    static const QImage original(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
    if (original.isNull()) {
        std::cerr << "cannot load " ORVELLE_SCREENS_DIR "/screen-4k-a.png\n";
        std::exit(1);
    }
    static const QImage rgb32 = original.convertToFormat(QImage::Format_RGB32);
    static const QImage argb32 = original.convertToFormat(QImage::Format_ARGB32);
    return format == QImage::Format_RGB32 ? rgb32 : argb32;
}

QImage::Format format_of(const benchmark::State& state) {
    return state.range(0) == 0 ? QImage::Format_RGB32 : QImage::Format_ARGB32;
}

void set_bytes(benchmark::State& state, const char* name, std::size_t bytes) {
    state.counters[name] = benchmark::Counter(static_cast<double>(bytes));
}

// The whole preparation, as process_image_with_glm4v does it.
void BM_PrepareImageRequest(benchmark::State& state) {
    const QImage& image = screenshot(format_of(state));
    std::size_t body_bytes = 0;
    for (auto _ : state) {
        const std::string body = orvelle::prepare_image_request(image, kPrompt, "glm-4v");
        body_bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    set_bytes(state, "body_bytes", body_bytes);
}

void BM_EncodePng(benchmark::State& state) {
    const QImage& image = screenshot(format_of(state));
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        const QByteArray png = orvelle::encode_png(image);
        png_bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    set_bytes(state, "png_bytes", png_bytes);
}

// The reference: QImage::save with Qt's default PNG settings, no conversion.
void BM_QtDefaultPngWriter(benchmark::State& state) {
    const QImage& image = screenshot(format_of(state));
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        png_bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    set_bytes(state, "png_bytes", png_bytes);
}

// Base64 and JSON alone, from ready PNG bytes.
void BM_Base64AndJson(benchmark::State& state) {
    const QByteArray png = orvelle::encode_png(screenshot(QImage::Format_RGB32));
    std::size_t body_bytes = 0;
    for (auto _ : state) {
        const std::string body = orvelle::image_request_body(png, kPrompt, "glm-4v");
        body_bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    set_bytes(state, "body_bytes", body_bytes);
}

// Size of Qt's default output for the RGB32 screenshot, the yardstick for the
// fast writer's sizes.
double qt_png_bytes() {
    static const double bytes = [] {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        screenshot(QImage::Format_RGB32).save(&buffer, "PNG");
        return double(png.size());
    }();
    return bytes;
}

// The fast writer across deflate levels and thread counts, to choose its
// settings: time, size, and size against Qt's default output.
void BM_EncodePngSettings(benchmark::State& state) {
    const QImage& image = screenshot(QImage::Format_RGB32);
    const int level = int(state.range(0));
    const int threads = int(state.range(1));
    std::size_t png_bytes = 0;
    for (auto _ : state) {
        const QByteArray png = orvelle::encode_png(image, level, threads);
        png_bytes = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    set_bytes(state, "png_bytes", png_bytes);
    state.counters["size_vs_qt"] = double(png_bytes) / qt_png_bytes();
}

void formats(benchmark::internal::Benchmark* bench) {
    bench->ArgName("argb32")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PrepareImageRequest)->Apply(formats);
BENCHMARK(BM_EncodePng)->Apply(formats);
BENCHMARK(BM_QtDefaultPngWriter)->Apply(formats);
BENCHMARK(BM_EncodePngSettings)
    ->ArgNames({"level", "threads"})
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Base64AndJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
