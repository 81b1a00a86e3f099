// From Enter in the prompt window to the whole image request received by a
// loopback service, for a new 4K screenshot: as the worker did it before the
// image was prepared beforehand (encoded after Enter), and as it does now
// (prepared while the user chooses: encoded pixels, or the clipboard's own
// PNG); each with the connection opened after Enter (cold) or while the user
// chose (warm). Also through a relay that delays every transfer by 50 ms each
// way, over TLS. And the CPU that a cancelled prompt window costs (its
// preparation, its connection), and what re-encoding a screenshot tool's own
// PNG would save at the zlib levels such tools write.
#include "base/workers.h"
#include "fake_service/fake_service.h"
#include "fake_service/tcp_relay.h"
#include "image/image_limits.h"
#include "image/png_encoding.h"
#include "vision/test_certificates.h"
#include "vision/vision_client.h"
#include "vision/vision_test_helpers.h"
#include "windows/image_preparation.h"

#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace orvelle;
using Clock = std::chrono::steady_clock;

const QString kPrompt = QStringLiteral("请详细描述这张截图的内容。");

struct Screenshot {
    QImage image;
    QByteArray png;  // the file's own bytes, as a screenshot tool wrote them
};

const Screenshot& screenshot_4k() {
    static const Screenshot shot = [] {
        QFile file(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::cerr << "cannot read the 4K screenshot\n";
            std::exit(1);
        }
        Screenshot made{{}, file.readAll()};
        made.image = QImage::fromData(made.png, "PNG").convertToFormat(QImage::Format_RGB32);
        return made;
    }();
    return shot;
}

enum Path { kEncodedAfterEnter = 0, kPreparedEncoded = 1, kPreparedOwnPng = 2 };

// One analysis as the worker makes it from Enter on; the preparation, when
// there is one, was done while the user chose.
QString analyse(const VisionClient& client, Path path, const PreparedImage& prepared) {
    if (path == kEncodedAfterEnter) {
        return client.process_image_with_glm4v(png_within_service_limits(screenshot_4k().image),
                                               kPrompt);
    }
    return client.process_image_base64(prepared.base64, kPrompt);
}

enum Connection { kCold = 0, kWarm = 1 };

// How long the user takes to choose a prompt: the warm connection's
// handshake (two 100 ms round trips through the delaying relay at most) is
// over by then.
constexpr std::chrono::milliseconds kChoosing{600};

// Enter → the service holds the whole request. The answer is quick; the
// worker is joined outside the timing. Each request has a client of its own,
// as after a restart: cold, it opens its connection after Enter; warm, it
// was opened when the window opened, `kChoosing` before Enter.
void enter_to_request(benchmark::State& state, test::FakeService& service,
                      const ServiceSettings& settings, Path path, Connection connection) {
    const Screenshot& shot = screenshot_4k();
    const PreparedImage own = ImagePreparation::prepare(shot.image, shot.png, std::nullopt);
    const PreparedImage prepared =
        path == kPreparedOwnPng ? own
        : path == kPreparedEncoded
            ? ImagePreparation::prepare(shot.image, QByteArray(), std::nullopt)
            : PreparedImage{};
    // One request first, so that every timed one finds the same warm state
    // (libcurl's global caches, the service's threads).
    {
        const VisionClient first("bench-key", settings);
        std::thread([&] { benchmark::DoNotOptimize(analyse(first, kPreparedOwnPng, own)); }).join();
    }
    std::size_t connections_after_enter = 0;
    for (auto _ : state) {
        const VisionClient client("bench-key", settings);
        std::shared_ptr<void> window_connection;
        if (connection == kWarm) {
            window_connection = client.warm_up();
            std::this_thread::sleep_for(kChoosing);
        }
        const std::size_t accepted = service.connections_accepted();
        const std::size_t before = service.requests().size();
        const auto start = Clock::now();
        std::thread worker([&] { benchmark::DoNotOptimize(analyse(client, path, prepared)); });
        if (!service.wait_for_requests(before + 1, std::chrono::seconds(30))) {
            state.SkipWithError("the request never arrived");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        connections_after_enter += service.connections_accepted() - accepted;
        worker.join();
        window_connection.reset();
        join_workers();
    }
    state.counters["body_bytes"] = double(service.requests().back().body.size());
    state.counters["connections_opened_after_enter"] =
        double(connections_after_enter) / double(state.iterations());
}

void BM_EnterToRequestLoopback(benchmark::State& state) {
    test::FakeService service;
    enter_to_request(state, service, test::settings_for(service), Path(state.range(0)),
                     Connection(state.range(1)));
}

const test::TestCertificateAuthority& bench_authority() {
    static const test::TestCertificateAuthority authority("bench-ca");
    return authority;
}

// TLS through the delaying relay. The relay accepts the TCP connection at
// once, so only the TLS handshake's round trip and the request's own delay
// show; a connection opened after Enter pays that round trip.
void BM_EnterToRequestTls50msEachWay(benchmark::State& state) {
    const auto issued = bench_authority().issue("bench-service", "IP:127.0.0.1");
    test::FakeService service(test::FakeService::Tls{issued.cert_file, issued.key_file});
    test::TcpRelay relay(service.port(), std::chrono::milliseconds(50));
    ServiceSettings settings;
    settings.base_url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/api/paas/v4";
    settings.ca_file = bench_authority().ca_file();
    enter_to_request(state, service, settings, Path(state.range(0)), Connection(state.range(1)));
}

// The fake service as a process of its own, so that this process's CPU time
// is the client's alone.
class ServiceProcess {
public:
    explicit ServiceProcess(const test::TestCertificateAuthority::Issued& issued) {
        const std::string port_file = dir_.filePath(QStringLiteral("port")).toStdString();
        const char* argv[] = {FAKE_CHAT_SERVICE,
                              "--port-file",
                              port_file.c_str(),
                              "--tls",
                              issued.cert_file.c_str(),
                              issued.key_file.c_str(),
                              nullptr};
        if (posix_spawn(&pid_, FAKE_CHAT_SERVICE, nullptr, nullptr, const_cast<char**>(argv),
                        environ) != 0) {
            std::cerr << "cannot start the fake service\n";
            std::exit(1);
        }
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            QFile file(QString::fromStdString(port_file));
            if (file.open(QIODevice::ReadOnly)) port_ = file.readAll().trimmed().toInt();
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (port_ == 0) {
            std::cerr << "the fake service gave no port\n";
            std::exit(1);
        }
    }
    ~ServiceProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    QTemporaryDir dir_;
    pid_t pid_ = 0;
    int port_ = 0;
};

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The connection of a prompt window that is cancelled after the user looked
// at it for `range(0)` ms: the worker, the TCP and TLS handshakes, the
// waiting, the close. The client's CPU only (the service is another
// process); the time shown is the CPU per window.
void BM_ConnectionOfACancelledWindow(benchmark::State& state) {
    const ServiceProcess service(bench_authority().issue("bench-service", "IP:127.0.0.1"));
    ServiceSettings settings;
    settings.base_url = "https://127.0.0.1:" + std::to_string(service.port()) + "/api/paas/v4";
    settings.ca_file = bench_authority().ca_file();
    const VisionClient client("bench-key", settings);
    const auto open_for = std::chrono::milliseconds(state.range(0));
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        std::shared_ptr<void> window_connection = client.warm_up();
        std::this_thread::sleep_for(open_for);
        window_connection.reset();
        join_workers();
        const double spent = process_cpu_seconds() - before;
        cpu += spent;
        state.SetIterationTime(spent);
    }
    state.counters["cpu_ms_per_window"] = 1e3 * cpu / double(state.iterations());
}

// What a prompt window that is cancelled costs: the preparation runs to its
// end (a 4K screenshot), then its result is let go.
void BM_PreparationOfACancelledWindow(benchmark::State& state) {
    const Screenshot& shot = screenshot_4k();
    const bool own = state.range(0) != 0;
    for (auto _ : state) {
        const PreparedImage prepared =
            ImagePreparation::prepare(shot.image, own ? shot.png : QByteArray(), std::nullopt);
        benchmark::DoNotOptimize(prepared.base64.constData());
    }
}

// The screenshot as a tool writes it with libpng and zlib at a given level
// (Qt's writer: quality 100 stores, 80 is level 1, 50 level 4, -1 level 6),
// beside what the program's encoder makes of the same pixels. The time is the
// re-encoding's.
void BM_OwnPngOrReencoded(benchmark::State& state) {
    const QImage& image = screenshot_4k().image;
    QByteArray own;
    {
        QBuffer buffer(&own);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        writer.setQuality(int(state.range(0)));
        writer.write(image);
    }
    qsizetype ours = 0;
    for (auto _ : state) {
        const QByteArray png = encode_png(image);
        ours = png.size();
        benchmark::DoNotOptimize(png.constData());
    }
    state.counters["own_bytes"] = double(own.size());
    state.counters["reencoded_bytes"] = double(ours);
    state.counters["reencoded_vs_own"] = double(ours) / double(own.size());
    state.counters["own_sent_as_is"] = own_png_is_sendable(own, image.size()) ? 1 : 0;
}

void enter_paths(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"path", "warm"})
        ->ArgsProduct({{kEncodedAfterEnter, kPreparedEncoded, kPreparedOwnPng}, {kCold, kWarm}});
    bench->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(10);
}

BENCHMARK(BM_EnterToRequestLoopback)->Apply(enter_paths);
BENCHMARK(BM_EnterToRequestTls50msEachWay)->Apply(enter_paths);
BENCHMARK(BM_ConnectionOfACancelledWindow)
    ->ArgName("open_ms")
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(10);
BENCHMARK(BM_PreparationOfACancelledWindow)
    ->ArgName("own_png")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_OwnPngOrReencoded)
    ->ArgName("qt_quality")
    ->Arg(100)
    ->Arg(80)
    ->Arg(50)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
