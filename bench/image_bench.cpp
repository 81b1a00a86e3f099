// The image work of a new clipboard image on the UI thread, for a 4K
// screenshot: decoding the PNG the clipboard holds, the pixel hash every new
// image gets, and the prompt window's 200 x 200 preview. The hash and the
// preview each beside the straightforward way as a reference.
#include "image/image_hash.h"

#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <cstdlib>
#include <iostream>

namespace {

// As the clipboard hands it over: RGB32 on X11.
const QImage& screenshot() {
    static const QImage image = [] {
        const QImage original(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
        if (original.isNull()) {
            std::cerr << "cannot load " ORVELLE_SCREENS_DIR "/screen-4k-a.png\n";
            std::exit(1);
        }
        return original.convertToFormat(QImage::Format_RGB32);
    }();
    return image;
}

// Decoding the screenshot's PNG bytes from memory, as the watcher does with
// what the clipboard holds.
void BM_DecodePng(benchmark::State& state) {
    QFile file(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
    if (!file.open(QIODevice::ReadOnly)) std::exit(1);
    const QByteArray png = file.readAll();
    for (auto _ : state) {
        QBuffer buffer;
        buffer.setData(png);
        QImageReader reader(&buffer, "png");
        const QImage image = reader.read();
        benchmark::DoNotOptimize(image.constBits());
    }
}

void BM_HashImagePixels(benchmark::State& state) {
    const QImage& image = screenshot();
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvelle::hash_image_pixels(image));
    }
    state.SetBytesProcessed(state.iterations() * image.sizeInBytes());
}

// The reference: MD5 of the same pixel bytes.
void BM_Md5OfPixels(benchmark::State& state) {
    const QImage& image = screenshot();
    for (auto _ : state) {
        QCryptographicHash md5(QCryptographicHash::Md5);
        md5.addData(QByteArrayView(image.constBits(), image.sizeInBytes()));
        benchmark::DoNotOptimize(md5.result());
    }
    state.SetBytesProcessed(state.iterations() * image.sizeInBytes());
}

// The preview: exactly 200 x 200 logical pixels, aspect ratio not kept, at
// the screen's device pixel ratio (argument), smooth; the reference is
// nearest-pixel scaling, the cheapest Qt offers.
void BM_PreviewScaling(benchmark::State& state, Qt::TransformationMode mode) {
    const QImage& image = screenshot();
    const int side = 200 * int(state.range(0));
    for (auto _ : state) {
        const QImage preview = image.scaled(side, side, Qt::IgnoreAspectRatio, mode);
        benchmark::DoNotOptimize(preview.constBits());
    }
}

BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashImagePixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5OfPixels)->Unit(benchmark::kMillisecond);
// Qt may spread smooth scaling over threads: process CPU time and wall time.
BENCHMARK_CAPTURE(BM_PreviewScaling, smooth, Qt::SmoothTransformation)
    ->ArgName("device_pixel_ratio")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_PreviewScaling, nearest_pixel, Qt::FastTransformation)
    ->ArgName("device_pixel_ratio")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
