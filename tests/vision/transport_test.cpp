// The connection itself: TLS peers are verified against the trusted
// authorities, and one client carries several requests at once, streamed or
// not.
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "support/captured_output.h"
#include "vision/answer_sink.h"
#include "vision/test_certificates.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QImage>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvelle {
namespace {

using test::FakeService;
using test::kSecretKey;
using test::RecordedRequest;
using test::Reply;
using test::settings_for;
using test::stdout_lines;
using test::TestCertificateAuthority;

// Trust picks the authority file handed to the client; system_store sets no ca_file, so the client
// keeps the settings from settings_for, and that case expects a certificate from the test
// authority to be refused.
enum class Trust { test_ca, other_ca, system_store };
enum class ServerName { loopback_address, other_host };

// One row of the table: which host the certificate names, what the client trusts, and whether the
// request must get through.
struct TlsCase {
    const char* name;
    ServerName certificate_for;
    Trust client_trusts;
    bool accepted;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

// Both authorities are static and shared by every parameterised case, made once before the first
// case and deleted after the last.
class Tls : public testing::TestWithParam<TlsCase> {
protected:
    // Made once: openssl runs take a moment.
    static void SetUpTestSuite() {
        test_ca_ = new TestCertificateAuthority("Orvelle Test CA");
        other_ca_ = new TestCertificateAuthority("Someone Else's CA");
    }
    static void TearDownTestSuite() {
        delete test_ca_;
        delete other_ca_;
    }
    static inline TestCertificateAuthority* test_ca_ = nullptr;
    static inline TestCertificateAuthority* other_ca_ = nullptr;
};

TEST_P(Tls, TalksOnlyToAServerWhoseCertificateTheClientTrustsForThatHost) {
    const TlsCase& c = GetParam();
    // The server certificate always comes from test_ca_; only its subject alternative name changes
    // between cases.
    const auto issued = c.certificate_for == ServerName::loopback_address
                            ? test_ca_->issue("loopback", "IP:127.0.0.1")
                            : test_ca_->issue("elsewhere", "DNS:service.other.example");
    FakeService service(FakeService::Tls{issued.cert_file, issued.key_file});
    service.set_default(Reply::streamed_answer({"fake ", "answer"}));
    ASSERT_EQ(service.base_url().rfind("https://", 0), 0u);
    ServiceSettings settings = settings_for(service);
    switch (c.client_trusts) {
        case Trust::test_ca:
            settings.ca_file = test_ca_->ca_file();
            break;
        case Trust::other_ca:
            settings.ca_file = other_ca_->ca_file();
            break;
        case Trust::system_store:
            break;
    }
    const VisionClient client(kSecretKey, settings);

    // stdout_lines captures what the call prints, so a refused case can be checked for its one
    // diagnostic line.
    QString text;
    const QStringList lines = stdout_lines([&] {
        text = client.get_ai_response({{QStringLiteral("user"), QStringLiteral("你好")}});
    });
    if (c.accepted) {
        EXPECT_EQ(text, QStringLiteral("fake answer"));
        EXPECT_TRUE(lines.isEmpty());
        EXPECT_EQ(service.requests().size(), 1u);
    } else {
        // A refused handshake must give the fixed no-connection text, exactly one line without the
        // key, and no recorded request, since the request body never reaches a peer that failed
        // verification.
        EXPECT_EQ(text, kNoConnectionText);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Vision request failed: no connection")))
            << lines[0].toStdString();
        EXPECT_FALSE(lines[0].contains(QString::fromStdString(kSecretKey)));
        EXPECT_TRUE(service.requests().empty()) << "the key must not reach an unverified peer";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Tls,
    testing::Values(
        TlsCase{"signed_by_the_given_ca", ServerName::loopback_address, Trust::test_ca, true},
        TlsCase{"unknown_issuer_for_the_system", ServerName::loopback_address, Trust::system_store,
                false},
        TlsCase{"signed_by_another_ca", ServerName::loopback_address, Trust::other_ca, false},
        TlsCase{"certificate_for_another_host", ServerName::other_host, Trust::test_ca, false}),
    [](const auto& info) { return info.param.name; });

// The text of the last message: a follow-up question, or an image request's
// prompt.
std::string last_text(const RecordedRequest& request) {
    // A follow-up has a plain string as its content; an image request has an array whose first
    // element carries the prompt text.
    const auto body = nlohmann::json::parse(request.body);
    const auto& content = body["messages"].back()["content"];
    return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

TEST(Concurrency, RequestsThroughOneClientRunSideBySideAndEachGetsItsOwnAnswer) {
    // Each held request takes a worker until all six arrive, so the count has to stay below the
    // fake service's worker threads or the later requests could never be served.
    constexpr int kRequests = 6;  // below the fake service's worker threads
    FakeService service;
    std::mutex mutex;
    std::condition_variable arrived;
    int in_flight = 0;
    bool all_at_once = true;
    // Each request is held until all of them have arrived, so only a client
    // that really sends them side by side gets every answer without waiting
    // out the ten seconds.
    service.set_responder([&](const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        // Each arriving request counts itself and wakes the ones already waiting so they re-check
        // the predicate.
        ++in_flight;
        arrived.notify_all();
        // wait_for with a predicate returns false only when ten seconds pass with fewer than six
        // arrived; the reply is still sent, but all_at_once records that the requests came one
        // after another.
        if (!arrived.wait_for(lock, std::chrono::seconds(10),
                              [&] { return in_flight >= kRequests; })) {
            all_at_once = false;
        }
        // Half the answers come in one piece, half as a stream.
        const std::string question = last_text(request);
        // The choice rests on the question's last character: "question 4" ends in '4' (code 52,
        // even) and gets one piece; "question 3" ends in '3' (code 51) and is streamed.
        if (question.back() % 2 == 0) return Reply::answer("answer to " + question);
        return Reply::streamed_answer({"answer ", "to ", question}, 1);
    });
    const VisionClient client(kSecretKey, settings_for(service));
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::blue);

    // Each request follows its own answer; every other one through a sink.
    struct Collecting final : AnswerSink {
        void on_text(const QString& piece) override { text += piece; }
        QString text;
    };
    // Both vectors are sized before any thread starts, so each thread writes only its own element
    // and nothing reallocates underneath them.
    std::vector<QString> answers(kRequests);
    std::vector<Collecting> sinks(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
        threads.emplace_back([&, i] {
            const QString text = QStringLiteral("question %1").arg(i);
            // Indices 0 and 3 pass no sink; the rest collect their pieces.
            AnswerSink* sink = i % 3 == 0 ? nullptr : &sinks[i];
            // Even indices send the image with the question as its prompt; odd ones ask it as a
            // chat message.
            answers[i] =
                i % 2 == 0
                    ? client.process_image_with_glm4v(png_within_service_limits(image), text, sink)
                    : client.get_ai_response({{QStringLiteral("user"), text}}, sink);
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_TRUE(all_at_once);
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(answers[i], QStringLiteral("answer to question %1").arg(i));
        // A request with no sink must leave its sink's text empty; one with a sink must have
        // received exactly the returned answer.
        EXPECT_EQ(sinks[i].text, i % 3 == 0 ? QString() : answers[i]);
    }
}

}  // namespace
}  // namespace orvelle
