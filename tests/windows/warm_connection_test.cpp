// The connection to the service opened by the prompt window, on real widgets
// of a private Xvfb display, to a loopback service (HTTPS or plain HTTP)
// reached through a relay that counts connections and the client's bytes.
#include "base/workers.h"
#include "fake_service/tcp_relay.h"
#include "process/process_state.h"
#include "support/widget_finder.h"
#include "vision/test_certificates.h"
#include "vision/vision_client.h"
#include "windows/analysis_window.h"
#include "windows/window_fixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace orvelle {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct Transport {
    const char* name;
    bool tls;
};

void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class WarmConnection : public WindowTest, public testing::WithParamInterface<Transport> {
protected:
    static void SetUpTestSuite() { authority_ = new TestCertificateAuthority("Orvelle Test CA"); }
    static void TearDownTestSuite() { delete authority_; }

    // The service, the relay in front of it and the client pointed at the
    // relay, with a key.
    void start_service(bool tls) {
        if (tls) {
            const auto issued = authority_->issue("fake service", "IP:127.0.0.1");
            service_ =
                std::make_unique<FakeService>(FakeService::Tls{issued.cert_file, issued.key_file});
        } else {
            service_ = std::make_unique<FakeService>();
        }
        // Longer than any wait below: a connection that ends, ends on our side.
        service_->set_idle_timeout(30s);
        relay_ = std::make_unique<TcpRelay>(service_->port());
        ServiceSettings settings;
        settings.base_url = std::string(tls ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(relay_->port()) + "/api/paas/v4";
        if (tls) settings.ca_file = authority_->ca_file();
        client = std::make_unique<VisionClient>("test-key", settings);
        write_prompts({QStringLiteral("描述这张图")});
    }

    QWidget* open_prompt_window() {
        QWidget* window = show_analysis_confirmation(nullptr, quarters_image(120, 90));
        EXPECT_TRUE(QTest::qWaitForWindowActive(window));
        return window;
    }

    void TearDown() override {
        WindowTest::TearDown();
        relay_.reset();
    }

    static inline TestCertificateAuthority* authority_ = nullptr;
    std::unique_ptr<TcpRelay> relay_;
};

// The prompt window opens the connection; Enter sends the request on it,
// with no new connection (over TLS: no new handshake).
TEST_P(WarmConnection, OpensWithThePromptWindowAndCarriesTheRequest) {
    start_service(GetParam().tls);
    service_->push(Reply::answer("这是一张测试图片。"));
    QWidget* window = open_prompt_window();
    ASSERT_TRUE(relay_->wait_for_connections(1)) << "no connection while the window is open";
    ASSERT_TRUE(service_->wait_for_connections(1));
    // The user takes a moment; nothing but the handshake goes out meanwhile.
    QTest::qWait(300);
    EXPECT_TRUE(service_->requests().empty());
    if (!GetParam().tls) {
        EXPECT_EQ(relay_->bytes_from_clients(), 0u);
    }

    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(service_->wait_for_requests(1));
    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(transcript_of(result), QStringLiteral("这是一张测试图片。"));
    const auto body = nlohmann::json::parse(service_->requests().at(0).body);
    EXPECT_EQ(body.at("messages").at(0).at("content").at(0).at("text"), "描述这张图");
    EXPECT_EQ(relay_->connections_accepted(), 1u);
    EXPECT_EQ(service_->connections_accepted(), 1u);
}

// Esc closes the connection without a byte of a request.
TEST_P(WarmConnection, CancelClosesItUnused) {
    start_service(GetParam().tls);
    QPointer<QWidget> window = open_prompt_window();
    ASSERT_TRUE(relay_->wait_for_connections(1));
    QTest::qWait(200);
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return window.isNull() || !window->isVisible(); }));
    // What the UI loop does next: the closed window goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(relay_->wait_for_connections(1, 1, 3s)) << "the connection stays open";
    EXPECT_TRUE(service_->requests().empty());
    if (!GetParam().tls) {
        EXPECT_EQ(relay_->bytes_from_clients(), 0u);
    }
    EXPECT_EQ(relay_->connections_accepted(), 1u);
}

// A service that drops the waiting connection before Enter: the request
// still goes out, on a new one, and is answered.
TEST_P(WarmConnection, ClosedByTheServiceMeanwhileTheRequestTakesANewOne) {
    start_service(GetParam().tls);
    service_->set_idle_timeout(1s);
    service_->push(Reply::answer("新连接的回答"));
    QWidget* window = open_prompt_window();
    ASSERT_TRUE(service_->wait_for_connections(1, 1)) << "the service kept the connection";
    QTest::qWait(200);
    QTest::keyClick(window, Qt::Key_Return);
    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(transcript_of(result), QStringLiteral("新连接的回答"));
    EXPECT_EQ(service_->requests().size(), 1u);
    EXPECT_EQ(service_->connections_accepted(), 2u);
}

// At exit the waiting connection is let go at once, not after its idle time.
TEST_P(WarmConnection, ExitEndsItAtOnce) {
    start_service(GetParam().tls);
    open_prompt_window();
    ASSERT_TRUE(relay_->wait_for_connections(1));
    const auto started = std::chrono::steady_clock::now();
    join_workers();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "exit waited for the connection";
    EXPECT_TRUE(relay_->wait_for_connections(1, 1, 3s));
    EXPECT_TRUE(service_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, WarmConnection,
                         testing::Values(Transport{"Https", true}, Transport{"PlainHttp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a client (no key where the service needs one) the window opens
// no connection and starts no work.
TEST_F(WarmConnection, NoClientNoConnection) {
    start_service(false);
    use_no_client();
    open_prompt_window();
    EXPECT_EQ(workers_in_flight(), 0);
    QTest::qWait(300);
    EXPECT_EQ(relay_->connections_accepted(), 0u);
}

}  // namespace
}  // namespace orvelle
