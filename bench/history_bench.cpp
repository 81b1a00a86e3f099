// The history at 10,000 entries of realistic size: the history window shown
// with its list filled, one search, one entry's write (and the part of it
// the UI thread does), and what a 4K screenshot's entry costs on disk beside
// its PNG. Needs a display:
//   tests/support/with_display build/bench/history_bench [database folder]
// The 10,000-entry file is built once in the folder (default: the build's
// bench folder) and kept for later runs.
#include "history/history_keeper.h"
#include "history/history_store.h"
#include "image/png_encoding.h"
#include "process/process_state.h"
#include "storage/prompt_file.h"
#include "windows/history_window.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QListWidget>
#include <QTemporaryDir>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace {

using orvelle::HistoryEntry;
using orvelle::HistoryStore;

constexpr int kEntries = 10'000;
QString database_folder;

QImage screen(const char* name) {
    const QImage image(QStringLiteral(ORVELLE_SCREENS_DIR "/") + QLatin1String(name));
    if (image.isNull()) {
        std::cerr << "cannot load " << name << '\n';
        std::exit(1);
    }
    return image.convertToFormat(QImage::Format_RGB32);
}

QByteArray png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

// An answer as the model writes them: Markdown, Chinese with some English,
// a list and a code block, about 1.5 kB; every entry's own words in it.
QString answer_for(int i) {
    return QStringLiteral(
               "## 图片内容概述（第 %1 张）\n\n"
               "这是一张软件开发环境的截图。左侧是文件树，右侧是代码编辑器，底部是终端窗口。"
               "终端里正在运行构建命令，输出显示有 %2 个目标已经完成编译。\n\n"
               "### 主要元素\n\n"
               "1. **编辑器**：打开的文件是 `history_store.cpp`，光标停在第 %3 行。\n"
               "2. **终端**：最后一行是 `ninja: build stopped: subcommand failed.`\n"
               "3. **状态栏**：显示分支 `feature-%1` 和编码 UTF-8。\n\n"
               "```cpp\nint main() {\n    return run_application(argc, argv);\n}\n```\n\n"
               "The screenshot shows a build that failed at step %2 of 83; the error message "
               "mentions a missing header in the storage layer. 建议先检查 include 路径，"
               "然后重新运行构建。天气插件在右上角显示：今天晴，气温 %3 度。\n")
        .arg(i)
        .arg(i % 83)
        .arg(i % 40);
}

HistoryEntry entry_for(int i, const QByteArray& png, const QByteArray& thumbnail) {
    HistoryEntry entry;
    entry.started = QDateTime::fromMSecsSinceEpoch(1'735'000'000'000 + qint64{i} * 600'000);
    entry.prompt = orvelle::default_prompts().at(i % 4);
    entry.model = QStringLiteral("glm-4v");
    entry.png = png;
    entry.thumbnail = thumbnail;
    const QString answer = answer_for(i);
    entry.transcript = answer;
    entry.conversation = {{QStringLiteral("system"), answer}};
    for (int follow_up = 0; follow_up < i % 3; ++follow_up) {
        const QString question = QStringLiteral("终端里的错误是什么意思？");
        const QString reply = QStringLiteral("它表示构建在第 %1 步失败，缺少一个头文件。").arg(i);
        entry.transcript += QStringLiteral("\nUser: ") + question + QStringLiteral("\n\nAI: ") +
                            reply + QLatin1Char('\n');
        entry.conversation.push_back({QStringLiteral("user"), question});
        entry.conversation.push_back({QStringLiteral("assistant"), reply});
    }
    return entry;
}

QByteArray thumbnail_of(const QImage& image) {
    return png_of(image.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

QString bench_database() {
    const QString path = database_folder + QStringLiteral("/history.sqlite3");
    {
        HistoryStore store(path);
        // The write benchmark adds a few and the cap takes as many old ones.
        if (store.count() >= kEntries - 200) return path;
    }
    QFile::remove(path);
    // A region screenshot, the usual size of what users copy, as every
    // entry's image: 10,000 of them fill most of the 1 GB cap.
    const QImage region = screen("screen-1080-a.png").copy(200, 150, 600, 360);
    const QByteArray png = png_of(region);
    const QByteArray thumbnail = thumbnail_of(region);
    std::cerr << "building " << kEntries << " entries (image " << png.size() << " bytes, thumbnail "
              << thumbnail.size() << " bytes) in " << path.toStdString() << '\n';
    HistoryStore store(path);
    for (int i = 0; i < kEntries; ++i) {
        HistoryEntry entry = entry_for(i, png, thumbnail);
        if (store.add(entry, orvelle::HistorySettings::kDefaultCapBytes) !=
            orvelle::StoreStatus::ok) {
            std::cerr << "cannot build: " << store.last_error().toStdString() << '\n';
            std::exit(1);
        }
    }
    return path;
}

// From the call to a list holding its rows, painted.
void BM_HistoryWindowShown(benchmark::State& state) {
    orvelle::history = std::make_unique<orvelle::HistoryKeeper>(bench_database());
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        QWidget* window = orvelle::show_history_window();
        auto* list = window->findChild<QListWidget*>(QStringLiteral("history_list"));
        while (list->count() < orvelle::kHistoryPageSize) {
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
        window->repaint();
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        window->close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    orvelle::history.reset();
}
BENCHMARK(BM_HistoryWindowShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One search as the window makes it, on the history's thread: the newest
// page of matches with their thumbnails' bytes.
void BM_Search(benchmark::State& state, const char* query) {
    HistoryStore store(bench_database());
    std::size_t found = 0;
    for (auto _ : state) {
        found = store.find(QString::fromUtf8(query), orvelle::kHistoryPageSize).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found);
}
// Three characters or more: the trigram index.
BENCHMARK_CAPTURE(BM_Search, chinese_index, "缺少一个头文件")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, english_index, "feature-9999")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, rare_index, "第 9876 张")->Unit(benchmark::kMillisecond);
// One or two characters: a scan of every prompt and transcript.
BENCHMARK_CAPTURE(BM_Search, short_scan, "晴")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, short_scan_rare, "龙")->Unit(benchmark::kMillisecond);
// Letters are matched in either case, which the byte-for-byte scan cannot.
BENCHMARK_CAPTURE(BM_Search, short_scan_rare_letters, "qz")->Unit(benchmark::kMillisecond);

// A 4K screenshot's entry, written into the 10,000: the whole write on the
// history's thread (thumbnail, insert, the cap), and apart from it the
// part the UI thread does, handing the analysis over. With the history at
// its cap, as after months of use, every write first deletes the oldest
// entries to make room (some 20 of the small ones); below it, none. It
// writes into a copy of the file, so the entries the cap takes are there
// for the next run. Every few writes one also checkpoints the log into the
// file: the slowest write is shown beside the mean.
void BM_WriteEntry(benchmark::State& state) {
    const bool at_cap = state.range(0) != 0;
    const QImage image = screen("screen-4k-a.png");
    const QByteArray png = orvelle::encode_png(image);
    QTemporaryDir scratch(database_folder + QStringLiteral("/write-XXXXXX"));
    const QString path = scratch.filePath(QStringLiteral("history.sqlite3"));
    if (!QFile::copy(bench_database(), path)) {
        state.SkipWithError("cannot copy the database");
        return;
    }
    {
        // On the disk before the clock runs: else the first checkpoint's
        // sync would write out the whole gigabyte of the copy.
        QFile copy(path);
        if (copy.open(QIODevice::ReadWrite)) ::fsync(copy.handle());
    }
    qint64 stored_mb = 0;
    {
        HistoryStore store(path);
        stored_mb = store.stored_bytes() / (1024 * 1024);
    }
    // The keeper reads its cap from the resource folder's "config.json".
    const QString previous_folder = QDir::currentPath();
    QDir::setCurrent(scratch.path());
    QFile config(scratch.filePath(QStringLiteral("config.json")));
    config.open(QIODevice::WriteOnly);
    config.write(QByteArray("{\"history_limit_mb\": ") +
                 QByteArray::number(at_cap ? stored_mb : stored_mb + 1024) + '}');
    config.close();
    orvelle::HistoryKeeper keeper(path);
    keeper.wait_idle();
    double ui_seconds = 0;
    double slowest = 0;
    for (auto _ : state) {
        orvelle::NewAnalysis analysis{QDateTime::currentDateTime(),
                                      orvelle::default_prompts().first(),
                                      QStringLiteral("glm-4v"),
                                      image,
                                      png,
                                      answer_for(1),
                                      {{QStringLiteral("system"), answer_for(1)}},
                                      orvelle::Ending::whole};
        QElapsedTimer whole;
        whole.start();
        keeper.record(std::move(analysis));
        ui_seconds += static_cast<double>(whole.nsecsElapsed()) / 1e9;
        keeper.wait_idle();
        const double seconds = static_cast<double>(whole.nsecsElapsed()) / 1e9;
        slowest = std::max(slowest, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["ui_thread_ms"] =
        benchmark::Counter(ui_seconds * 1e3 / static_cast<double>(state.iterations()));
    state.counters["slowest_ms"] = benchmark::Counter(slowest * 1e3);
    QDir::setCurrent(previous_folder);
}
BENCHMARK(BM_WriteEntry)
    ->ArgName("at_cap")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The file's growth for one 4K entry, beside its PNG: written into an empty
// file, the file checkpointed, the empty file's size taken off.
void BM_SizeOf4kEntry(benchmark::State& state) {
    const QImage image = screen("screen-4k-a.png");
    const QByteArray png = orvelle::encode_png(image);
    const QByteArray thumbnail = thumbnail_of(image);
    qint64 growth = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("history.sqlite3"));
        { HistoryStore empty(path); }
        const qint64 empty_size = QFileInfo(path).size();
        {
            HistoryStore store(path);
            HistoryEntry entry = entry_for(1, png, thumbnail);
            store.add(entry, orvelle::HistorySettings::kDefaultCapBytes);
        }  // the last connection checkpoints the WAL into the file
        growth = QFileInfo(path).size() - empty_size;
    }
    state.counters["entry_bytes"] = static_cast<double>(growth);
    state.counters["png_bytes"] = static_cast<double>(png.size());
    state.counters["thumbnail_bytes"] = static_cast<double>(thumbnail.size());
    state.counters["overhead_percent"] =
        100.0 * static_cast<double>(growth - png.size()) / static_cast<double>(png.size());
}
BENCHMARK(BM_SizeOf4kEntry)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    database_folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ORVELLE_BENCH_DATA_DIR);
    QDir().mkpath(database_folder);
    orvelle::root = new QWidget;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete orvelle::root.data();
    return 0;
}
