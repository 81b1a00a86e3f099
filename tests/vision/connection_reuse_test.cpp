// One client's connection to the service: opened ahead of the request, kept
// for the follow-ups, and never given a request before its peer is verified.
#include "base/workers.h"
#include "fake_service/fake_service.h"
#include "support/captured_output.h"
#include "vision/test_certificates.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <chrono>

namespace orvelle {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::kSecretKey;
using test::Reply;
using test::settings_for;
using test::stdout_lines;
using test::TestCertificateAuthority;

class ConnectionReuse : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        authority_ = new TestCertificateAuthority("Orvelle Test CA");
        stranger_ = new TestCertificateAuthority("Someone Else's CA");
    }
    static void TearDownTestSuite() {
        delete authority_;
        delete stranger_;
    }
    void TearDown() override { join_workers(); }

    std::unique_ptr<FakeService> tls_service() const {
        const auto issued = authority_->issue("loopback", "IP:127.0.0.1");
        auto service =
            std::make_unique<FakeService>(FakeService::Tls{issued.cert_file, issued.key_file});
        service->set_idle_timeout(30s);
        return service;
    }

    static QByteArray small_png() {
        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return png;
    }

    static inline TestCertificateAuthority* authority_ = nullptr;
    static inline TestCertificateAuthority* stranger_ = nullptr;
};

// The analysis and two follow-ups, with the connection opened ahead or not:
// one connection (one TLS handshake) carries them all.
TEST_P(ConnectionReuse, TheAnalysisAndItsFollowUpsShareOneConnection) {
    const bool warmed = GetParam();
    const auto service = tls_service();
    service->set_default(Reply::streamed_answer({"回答"}));
    ServiceSettings settings = settings_for(*service);
    settings.ca_file = authority_->ca_file();
    const VisionClient client(kSecretKey, settings);

    std::shared_ptr<void> hold;
    if (warmed) {
        hold = client.warm_up();
        ASSERT_NE(hold, nullptr);
        ASSERT_TRUE(service->wait_for_connections(1));
        EXPECT_TRUE(service->requests().empty());
    }
    EXPECT_EQ(client.process_image_with_glm4v(small_png(), QStringLiteral("描述")),
              QStringLiteral("回答"));
    hold.reset();
    Conversation conversation{{QStringLiteral("system"), QStringLiteral("回答")},
                              {QStringLiteral("user"), QStringLiteral("还有呢？")}};
    EXPECT_EQ(client.get_ai_response(conversation), QStringLiteral("回答"));
    conversation.push_back({QStringLiteral("assistant"), QStringLiteral("回答")});
    conversation.push_back({QStringLiteral("user"), QStringLiteral("再说一点")});
    EXPECT_EQ(client.get_ai_response(conversation), QStringLiteral("回答"));

    EXPECT_EQ(service->requests().size(), 3u);
    EXPECT_EQ(service->connections_accepted(), 1u);
}

INSTANTIATE_TEST_SUITE_P(OpenedAhead, ConnectionReuse, testing::Bool(),
                         [](const auto& info) { return info.param ? "Yes" : "No"; });

// A connection opened ahead to a peer whose certificate is not trusted gets
// no request, so the key never leaves; the request fails as it would cold.
TEST_F(ConnectionReuse, AnUntrustedPeerOpenedAheadGetsNoRequest) {
    const auto service = tls_service();
    ServiceSettings settings = settings_for(*service);
    settings.ca_file = stranger_->ca_file();
    const VisionClient client(kSecretKey, settings);
    const std::shared_ptr<void> hold = client.warm_up();
    ASSERT_TRUE(service->wait_for_connections(1));

    QString text;
    const QStringList lines = stdout_lines([&] {
        text = client.get_ai_response({{QStringLiteral("user"), QStringLiteral("你好")}});
    });
    EXPECT_EQ(text, kNoConnectionText);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines[0].contains(QString::fromStdString(kSecretKey)));
    EXPECT_TRUE(service->requests().empty());
}

// Nothing is opened for a client that could send nothing.
TEST_F(ConnectionReuse, NoConnectionWithoutAKeyTheServiceNeeds) {
    ServiceSettings vendor;  // the vendor's own address: a key is needed
    EXPECT_EQ(VisionClient("", vendor).warm_up(), nullptr);
    ServiceSettings refused;
    refused.base_url.clear();  // a "base_url" that was refused
    EXPECT_EQ(VisionClient(kSecretKey, refused).warm_up(), nullptr);
    EXPECT_EQ(workers_in_flight(), 0);

    // A service on this machine needs none: the connection is opened.
    FakeService local;
    const VisionClient keyless("", settings_for(local));
    const std::shared_ptr<void> hold = keyless.warm_up();
    EXPECT_NE(hold, nullptr);
    EXPECT_TRUE(local.wait_for_connections(1));
}

}  // namespace
}  // namespace orvelle
