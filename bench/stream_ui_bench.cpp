// The result window while an answer arrives, measured in-process on a real
// display:
//   latency  a piece handed over by the request (AnswerSink::on_text on the
//            worker thread) until its text is in the window's document;
//   idle     the UI thread's idle share while a 30 kB Markdown answer arrives
//            at 50 events a second (its CPU time against the wall time);
//   first    a fake model thinking for 2 s, then writing 600 characters over
//            12 s, through the loopback fake service: Enter until the first
//            answer text is on screen, and until the whole answer is.
//
//   tests/support/with_display build/bench/stream_ui_bench bench/data/markdown_answer.md [SECTION]
#include "fake_service/fake_service.h"
#include "process/process_state.h"
#include "support/temp_resource_folder.h"
#include "vision/vision_client.h"
#include "windows/analysis_window.h"
#include "windows/answer_stream.h"
#include "windows/result_window.h"
#include "windows/transcript_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

using namespace orvelle;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Runs the event loop (which sleeps while there is nothing to do) until
// `done`, looked at every few milliseconds.
void run_until(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(2);
    if (!done()) loop.exec();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.at(std::min(values.size() - 1, size_t(p * values.size())));
}

// Pieces "«i»" + filler, one every `interval`; records when each was handed
// over and when the document first held it.
void measure_latency() {
    constexpr int kPieces = 200;
    const CancelFlag cancel = make_cancel_flag();
    QWidget* window = open_arriving_result_popup(cancel);
    auto* view = window->findChild<TranscriptView*>(QStringLiteral("text_widget"));
    UiAnswerSink sink(window, cancel);
    std::vector<Clock::time_point> written(kPieces), seen(kPieces);
    std::vector<bool> have(kPieces, false);
    int next_seen = 0;
    QObject::connect(view->document(), &QTextDocument::contentsChanged, view, [&] {
        const QString text = view->document()->toPlainText();
        const auto now = Clock::now();
        while (next_seen < kPieces && text.contains(QStringLiteral("«%1»").arg(next_seen))) {
            seen[next_seen] = now;
            have[next_seen++] = true;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kPieces; ++i) {
            written[i] = Clock::now();
            sink.on_text(QStringLiteral("«%1»这是第%1个片段，").arg(i) +
                         (i % 10 == 9 ? QStringLiteral("\n\n") : QString()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    run_until([&] { return next_seen == kPieces; });
    writer.join();
    std::vector<double> latency;
    for (int i = 0; i < kPieces; ++i) {
        latency.push_back(std::chrono::duration<double, std::milli>(seen[i] - written[i]).count());
    }
    std::printf("latency: %d pieces at 50/s: median %.1f ms, p95 %.1f ms, max %.1f ms\n", kPieces,
                percentile(latency, 0.5), percentile(latency, 0.95),
                *std::max_element(latency.begin(), latency.end()));
    window->close();
}

void measure_idle(const QString& sample) {
    QString answer;
    while (answer.toUtf8().size() < 30 * 1024) answer += sample + QStringLiteral("\n\n");
    constexpr int kChars = 12;  // a piece: a few tokens
    const CancelFlag cancel = make_cancel_flag();
    QWidget* window = open_arriving_result_popup(cancel);
    auto* view = window->findChild<TranscriptView*>(QStringLiteral("text_widget"));
    UiAnswerSink sink(window, cancel);
    std::atomic<bool> written{false};
    const double cpu_start = thread_cpu_ms();
    QElapsedTimer wall;
    wall.start();
    std::thread writer([&] {
        auto due = Clock::now();
        for (qsizetype at = 0; at < answer.size(); at += kChars) {
            sink.on_text(answer.mid(at, kChars));
            due += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(due);
        }
        written = true;
    });
    run_until([&] { return written && view->plain_text().size() == answer.size(); });
    // The last pieces are rendered within one interval.
    QElapsedTimer tail;
    tail.start();
    run_until([&] { return tail.elapsed() > 2 * TranscriptView::kRenderIntervalMs; });
    const double cpu = thread_cpu_ms() - cpu_start;
    const double elapsed = double(wall.elapsed());
    writer.join();
    std::printf(
        "idle: %lld bytes in %lld events over %.1f s: UI thread busy %.0f ms, idle %.1f %%, "
        "%d renders, %lld characters parsed\n",
        static_cast<long long>(answer.toUtf8().size()),
        static_cast<long long>((answer.size() + kChars - 1) / kChars), elapsed / 1e3, cpu,
        100.0 * (1.0 - cpu / elapsed), view->render_count(),
        static_cast<long long>(view->parsed_characters()));
    window->close();
}

void measure_first_text() {
    test::TempResourceFolder folder;
    test::FakeService service;
    folder.write(QStringLiteral("config.json"),
                 QByteArray::fromStdString(R"({"trigger_mode": "auto", "base_url": ")" +
                                           service.base_url() + "\"}"));
    folder.write(QStringLiteral("prompts.txt"), QByteArray("描述这张图片\n"));
    client = make_vision_client("bench-key");

    test::EventStream events;
    events.every_ms(200);
    for (int i = 0; i < 10; ++i) events.thinking("思考中……");          // 2 s
    for (int i = 0; i < 60; ++i) events.text("这是回答的第十个字。");  // 600 characters, 12 s
    events.finish().done();
    service.push(test::Reply::stream_of(events));

    QImage image(640, 360, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QWidget* prompt = show_analysis_confirmation(nullptr, image);
    auto* analyze = prompt->findChild<QPushButton*>(QStringLiteral("analyze_button"));
    const auto view = [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->objectName() == QLatin1String("result_window")) {
                return window->findChild<TranscriptView*>(QStringLiteral("text_widget"));
            }
        }
        return static_cast<TranscriptView*>(nullptr);
    };
    QElapsedTimer clock;
    clock.start();
    analyze->click();
    run_until([&] { return view() != nullptr && !view()->document()->isEmpty(); });
    const qint64 first = clock.elapsed();
    run_until([&] { return view() != nullptr && !view()->answer_open(); });
    const qint64 whole = clock.elapsed();
    std::printf(
        "first: Enter -> first answer text on screen %lld ms, -> whole answer %lld ms: "
        "%.1fx sooner\n",
        static_cast<long long>(first), static_cast<long long>(whole),
        double(whole) / double(first));
    client.reset();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MARKDOWN_FILE\n", argv[0]);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return 2;
    const QString sample = QString::fromUtf8(file.readAll());
    // Optionally one section only: latency, idle or first.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (only.isEmpty() || only == QLatin1String("latency")) measure_latency();
    if (only.isEmpty() || only == QLatin1String("idle")) measure_idle(sample);
    if (only.isEmpty() || only == QLatin1String("first")) measure_first_text();
    return 0;
}
