// From Enter in the prompt window to the whole image request received by a
// loopback service, for a new 4K screenshot: as the worker did it before the
// image was prepared beforehand (encoded after Enter), and as it does now
// (prepared while the user chooses: encoded pixels, or the clipboard's own
// PNG). Also through a proxy that delays every transfer by 50 ms each way,
// over TLS. And the CPU that a prompt window's preparation costs when the
// window is cancelled, and what re-encoding a screenshot tool's own PNG would
// save at the zlib levels such tools write.
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "image/png_encoding.h"
#include "vision/test_certificates.h"
#include "vision/vision_client.h"
#include "windows/image_preparation.h"

#include <benchmark/benchmark.h>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageWriter>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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

// Forwards TCP connections from its own loopback port to `target_port`,
// holding every piece of data `delay` in each direction, as a long network
// path would (bandwidth aside).
class DelayingProxy {
public:
    DelayingProxy(int target_port, std::chrono::milliseconds delay)
        : target_port_(target_port), delay_(delay) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0) {
            std::cerr << "proxy cannot listen\n";
            std::exit(1);
        }
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~DelayingProxy() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        for (std::thread& pump : pumps_) pump.join();
    }

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    struct Piece {
        Clock::time_point due;
        std::vector<char> bytes;  // empty: the sender closed
    };

    void accept_loop() {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            ++accepted_;
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(std::uint16_t(target_port_));
            if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(client);
                close(server);
                continue;
            }
            for (const int fd : {client, server}) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            pumps_.emplace_back([this, client, server] { pump(client, server); });
            pumps_.emplace_back([this, client, server] { pump(server, client); });
        }
    }

    // One direction: a reader stamps what arrives, this thread writes it when due.
    void pump(int from, int to) {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<Piece> pieces;
        std::thread reader([&] {
            std::vector<char> buffer(1 << 16);
            for (;;) {
                const ssize_t got = read(from, buffer.data(), buffer.size());
                std::lock_guard lock(mutex);
                pieces.push_back({Clock::now() + delay_,
                                  got > 0 ? std::vector<char>(buffer.begin(), buffer.begin() + got)
                                          : std::vector<char>()});
                arrived.notify_one();
                if (got <= 0) return;
            }
        });
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex);
                arrived.wait(lock, [&] { return !pieces.empty(); });
                piece = std::move(pieces.front());
                pieces.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            if (piece.bytes.empty()) {
                shutdown(to, SHUT_WR);
                break;
            }
            std::size_t sent = 0;
            while (sent < piece.bytes.size()) {
                const ssize_t wrote =
                    send(to, piece.bytes.data() + sent, piece.bytes.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) break;
                sent += std::size_t(wrote);
            }
        }
        reader.join();
        // Both directions end here; the second to finish closes nothing twice.
        if (closing_.fetch_add(1) % 2 == 1) {
            close(from);
            close(to);
        }
    }

    int target_port_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> closing_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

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

// Enter → the service holds the whole request. The answer is quick; the
// worker is joined outside the timing. `connections` (when given) counts the
// connections the service has accepted.
void enter_to_request(benchmark::State& state, test::FakeService& service,
                      const VisionClient& client, Path path,
                      const std::function<int()>& connections = {}) {
    const Screenshot& shot = screenshot_4k();
    const PreparedImage own = ImagePreparation::prepare(shot.image, shot.png, std::nullopt);
    const PreparedImage prepared =
        path == kPreparedOwnPng ? own
        : path == kPreparedEncoded
            ? ImagePreparation::prepare(shot.image, QByteArray(), std::nullopt)
            : PreparedImage{};
    // One request first, so that every timed one finds the same warm state
    // (libcurl's global caches, the service's threads).
    std::thread([&] { benchmark::DoNotOptimize(analyse(client, kPreparedOwnPng, own)); }).join();
    const int connections_before = connections ? connections() : 0;
    for (auto _ : state) {
        const std::size_t before = service.requests().size();
        const auto start = Clock::now();
        std::thread worker([&] { benchmark::DoNotOptimize(analyse(client, path, prepared)); });
        if (!service.wait_for_requests(before + 1, std::chrono::seconds(30))) {
            state.SkipWithError("the request never arrived");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        worker.join();
    }
    state.counters["body_bytes"] = double(service.requests().back().body.size());
    if (connections) {
        state.counters["new_connections_per_request"] =
            double(connections() - connections_before) / double(state.iterations());
    }
}

void BM_EnterToRequestLoopback(benchmark::State& state) {
    test::FakeService service;
    ServiceSettings settings;
    settings.base_url = service.base_url();
    const VisionClient client("bench-key", settings);
    enter_to_request(state, service, client, Path(state.range(0)));
}

// TLS through the delaying proxy. The proxy accepts the TCP connection at
// once, so only the TLS handshake's round trip and the request's own delay
// show; a connection opened after Enter pays that round trip.
void BM_EnterToRequestTls50msEachWay(benchmark::State& state) {
    static const test::TestCertificateAuthority authority("bench-ca");
    const auto issued = authority.issue("bench-service", "IP:127.0.0.1");
    test::FakeService service(test::FakeService::Tls{issued.cert_file, issued.key_file});
    DelayingProxy proxy(service.port(), std::chrono::milliseconds(50));
    ServiceSettings settings;
    settings.base_url = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/api/paas/v4";
    settings.ca_file = authority.ca_file();
    const VisionClient client("bench-key", settings);
    enter_to_request(state, service, client, Path(state.range(0)),
                     [&proxy] { return proxy.accepted(); });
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
    bench->ArgName("path")->Arg(kEncodedAfterEnter)->Arg(kPreparedEncoded)->Arg(kPreparedOwnPng);
    bench->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(10);
}

BENCHMARK(BM_EnterToRequestLoopback)->Apply(enter_paths);
BENCHMARK(BM_EnterToRequestTls50msEachWay)->Apply(enter_paths);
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
