// One clipboard check, as the watcher runs it every two seconds on the UI
// thread, with a 4K screenshot on the real X clipboard (xclip owns it, as a
// screenshot tool would). Needs an X display:
//   tests/support/with_display build/bench/clipboard_check_bench
// Cases: the clipboard unchanged since the last check (the idle case, all day
// long), the same image copied again, and a new image each time, called
// directly (as the first check at start-up runs, everything on this thread)
// and from the event loop (the longest time the UI thread is held). Beside them
// the reference, QClipboard::image(), what a check costs that reads and
// decodes the clipboard every time.
#include "app/orvelle_application.h"
#include "base/workers.h"
#include "capture/clipboard_watcher.h"

#include <benchmark/benchmark.h>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

// Clipboard changes Qt has reported (XFixes on X11).
int changes_seen = 0;

void fail(const std::string& message) {
    std::cerr << message << '\n';
    std::exit(1);
}

// Puts a PNG file on the clipboard through xclip and waits until Qt has seen
// the change, so that the next check reads it.
void copy_png(const QString& path) {
    const int before = changes_seen;
    QProcess xclip;
    // xclip stays in the background as the owner: it must not hold our pipes.
    xclip.setStandardOutputFile(QProcess::nullDevice());
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                 QStringLiteral("image/png"), QStringLiteral("-i"), path});
    if (!xclip.waitForFinished(20000) || xclip.exitCode() != 0) fail("xclip failed");
    const QDeadlineTimer deadline(10000);
    while (changes_seen == before) {
        if (deadline.hasExpired()) fail("the clipboard change never arrived");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
}

struct Files {
    QTemporaryDir folder;
    QString screenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png");
    QString other;  // the screenshot with one pixel changed: a new image

    Files() {
        if (!folder.isValid()) fail("cannot make a temporary folder");
        // Mode "hotkey": a new image is recorded, no window opens.
        QFile config(folder.filePath(QStringLiteral("config.json")));
        if (!config.open(QIODevice::WriteOnly) ||
            config.write("{\"trigger_mode\": \"hotkey\"}") < 0)
            fail("cannot write config.json");
        config.close();
        QDir::setCurrent(folder.path());
        QImage image(screenshot);
        if (image.isNull()) fail("cannot load " + screenshot.toStdString());
        image.setPixel(0, 0, image.pixel(0, 0) ^ 0x00ffffffu);
        other = folder.filePath(QStringLiteral("other.png"));
        if (!image.save(other, "PNG")) fail("cannot write " + other.toStdString());
    }
};

Files& files() {
    static Files instance;
    return instance;
}

// The image to copy for a new one: the other of the two than last time, also
// across repetitions, so that every copy is new to the watcher.
const QString& next_new_image() {
    static bool other = false;
    other = !other;
    return other ? files().other : files().screenshot;
}

void BM_CheckClipboardUnchanged(benchmark::State& state) {
    copy_png(files().screenshot);
    orvelle::check_clipboard(nullptr);  // reads and decodes it once
    for (auto _ : state) {
        orvelle::check_clipboard(nullptr);
    }
}

// A new clipboard owner with the same bytes: read again, not decoded.
void BM_CheckClipboardSameImageAgain(benchmark::State& state) {
    copy_png(files().screenshot);
    orvelle::check_clipboard(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        copy_png(files().screenshot);
        state.ResumeTiming();
        orvelle::check_clipboard(nullptr);
    }
}

// A different image every time: read, decoded, hashed and recorded. This is
// how long the UI thread is held when a new screenshot arrives.
void BM_CheckClipboardNewImage(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        copy_png(next_new_image());
        state.ResumeTiming();
        orvelle::check_clipboard(nullptr);
    }
}

// The longest stretch the UI thread is held from the moment a check finds a
// new image until it is recorded, as the running program meets it: the check
// runs from the event loop, and a 1 ms heartbeat timer on the UI thread
// measures the largest gap between its ticks (read, decode and hash, and
// handing the result back, whichever of them runs on this thread). The
// reported time is that gap.
// The reference, BM_UiThreadLongestGapIdle: the same heartbeat over the
// same time with no check at all, which shows what the machine's scheduling
// alone adds to a gap.
qint64 longest_heartbeat_gap_ns(bool check) {
    QElapsedTimer since_tick;
    qint64 longest_ns = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        longest_ns = std::max(longest_ns, since_tick.nsecsElapsed());
        since_tick.restart();
    });
    QEventLoop loop;
    QElapsedTimer running;
    QTimer::singleShot(0, &loop, [&] {
        heartbeat.start();
        since_tick.start();
        running.start();
        if (check) orvelle::check_clipboard(nullptr);
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const bool settled =
            !orvelle::clipboard_check_pending() && orvelle::workers_in_flight() == 0;
        // Without a check, the heartbeat runs as long as a new image's
        // decode typically takes.
        if (check ? settled : running.elapsed() >= 400) loop.quit();
    });
    poll.start(5);
    loop.exec();
    // The result handed back by the worker, queued by now.
    QCoreApplication::processEvents();
    return std::max(longest_ns, since_tick.nsecsElapsed());
}

void BM_UiThreadLongestBlockNewImage(benchmark::State& state) {
    for (auto _ : state) {
        copy_png(next_new_image());
        state.SetIterationTime(double(longest_heartbeat_gap_ns(true)) / 1e9);
    }
}

void BM_UiThreadLongestGapIdle(benchmark::State& state) {
    for (auto _ : state) {
        state.SetIterationTime(double(longest_heartbeat_gap_ns(false)) / 1e9);
    }
}

// The reference: QClipboard::image() with the screenshot on the clipboard.
void BM_QClipboardImage(benchmark::State& state) {
    copy_png(files().screenshot);
    for (auto _ : state) {
        const QImage image = QGuiApplication::clipboard()->image();
        if (image.isNull()) fail("QClipboard::image() found no image");
        benchmark::DoNotOptimize(image.constBits());
    }
}

// Wall time: reading the clipboard waits for its owner, another process.
BENCHMARK(BM_CheckClipboardUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckClipboardSameImageAgain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckClipboardNewImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UiThreadLongestBlockNewImage)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UiThreadLongestGapIdle)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_QClipboardImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        fail("needs an X display: run it under tests/support/with_display");
    }
    orvelle::OrvelleApplication app(argc, argv);
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged,
                     [] { ++changes_seen; });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Each check writes its diagnostic lines to standard output: the results
    // go to standard error, standard output to nowhere.
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence standard output");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
