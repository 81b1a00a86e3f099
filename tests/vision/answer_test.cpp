// Every kind of answer the service can give, through a real HTTP exchange,
// becomes a text fit to show, and the failures leave one diagnostic line that
// names status and error code but never the key or the body.
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "support/captured_output.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QImage>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace orvelle {
namespace {

using nlohmann::json;
using test::FakeService;
using test::kSecretKey;
using test::Reply;
using test::settings_for;
using test::stdout_lines;
using namespace std::chrono_literals;

// Every vendor error reply carries this message; the test requires that no diagnostic line
// contains it, so the client may log the status and the code but must drop the message.
const std::string kErrorMessage = "detail the user must not see";

// Wraps one choice in a 200 body whose "choices" array holds only that choice, as {"choices":
// [choice]}, so a case can leave out any field of the choice.
Reply with_choice(const json& choice) {
    return Reply::raw(200, json{{"choices", {choice}}}.dump());
}

// Builds a full choice at index 0 that finished with "stop" around the given message, so only the
// message differs between cases.
Reply with_message(const json& message) {
    return with_choice({{"index", 0}, {"finish_reason", "stop"}, {"message", message}});
}

// A reply of the given status with the vendor's error code and kErrorMessage; the status-200 suite
// uses it to put an error object inside a success reply.
Reply vendor_error(int status, const std::string& code) {
    return Reply::error(status, code, kErrorMessage);
}

// Takes the reply by value and returns the changed copy. too_slow pairs 10000 ms here with a 300
// ms total timeout, so the client's timeout runs out first.
Reply delayed(Reply reply, int delay_ms) {
    reply.delay_ms = delay_ms;
    return reply;
}

// Also a changed copy. It pairs with a 4000-byte answer, so the body is long enough to be cut in
// the middle.
Reply cut_short(Reply reply) {
    reply.reset_mid_body = true;
    return reply;
}

// One case: the single reply served to both requests, the text both must return, and the pieces of
// the diagnostic line.
struct AnswerCase {
    const char* name;
    Reply reply;
    QString text;
    // Parts the one diagnostic line must hold; none at all when empty.
    std::vector<std::string> line;
    // Only too_slow lowers this, to 300 ms. The default leaves every other case far from a
    // timeout.
    std::chrono::milliseconds total_timeout = 30s;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class ServiceAnswer : public testing::TestWithParam<AnswerCase> {};

// The image analysis and the follow-up share the reply handling, so each case is checked through
// both entry points.
TEST_P(ServiceAnswer, GivesItsTextToBothRequests) {
    const AnswerCase& c = GetParam();
    FakeService service;
    // The default reply answers every request, so both requests get the same reply without
    // queueing it twice.
    service.set_default(c.reply);
    ServiceSettings settings = settings_for(service);
    settings.total_timeout = c.total_timeout;
    const VisionClient client(kSecretKey, settings);
    // The picture's content does not matter. It only has to encode to PNG so that the request is
    // sent.
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);

    // The first member names the request in SCOPED_TRACE, so a failure shows which of the two went
    // wrong.
    const std::vector<std::pair<const char*, std::function<QString()>>> requests{
        {"image",
         [&] {
             return client.process_image_with_glm4v(png_within_service_limits(image),
                                                    QStringLiteral("看图"));
         }},
        {"follow-up",
         [&] {
             return client.get_ai_response(
                 {{QStringLiteral("system"), QStringLiteral("先前的回答")},
                  {QStringLiteral("user"), QStringLiteral("再说说？")}});
         }},
    };
    for (const auto& [kind, request] : requests) {
        SCOPED_TRACE(kind);
        QString text;
        // Captures what the request writes to stdout, split into lines, while it runs.
        const QStringList lines = stdout_lines([&] { text = request(); });
        EXPECT_EQ(text, c.text);
        // An empty line list means the case must print nothing at all: answers and refusals stay
        // quiet.
        if (c.line.empty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        } else {
            // ASSERT leaves the whole test. A wrong line count on the image request therefore also
            // skips the follow-up and the final request count.
            ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
            for (const std::string& part : c.line) {
                EXPECT_TRUE(lines[0].contains(QString::fromStdString(part)))
                    << lines[0].toStdString() << " lacks " << part;
            }
        }
        // Checked on every line, whatever the case expects, so no failure path can leak the key or
        // the vendor's message.
        for (const QString& line : lines) {
            EXPECT_FALSE(line.contains(QString::fromStdString(kSecretKey)));
            EXPECT_FALSE(line.contains(QString::fromStdString(kErrorMessage)));
        }
    }
    // One request per call: two in total means no failure led to a second send.
    EXPECT_EQ(service.requests().size(), 2u) << "a failed request is never sent again";
}

// Replies that arrive whole but hold no usable text give kNoAnswerText with no line. Text parts
// are joined in order, so "第一段，" and "第二段。" give "第一段，第二段。". A part whose type is not "text" does
// not count even if it has a "text" member.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceAnswer,
    testing::Values(
        AnswerCase{
            "text", Reply::answer("图中是一张表格。"), QStringLiteral("图中是一张表格。"), {}},
        AnswerCase{"text_parts_are_joined",
                   Reply::answer_parts({"第一段，", "第二段。"}),
                   QStringLiteral("第一段，第二段。"),
                   {}},
        AnswerCase{"no_choices", Reply::no_choices(), kNoAnswerText, {}},
        AnswerCase{"choices_missing", Reply::raw(200, R"({"id": "x"})"), kNoAnswerText, {}},
        AnswerCase{"choice_without_message",
                   with_choice({{"index", 0}, {"finish_reason", "stop"}}),
                   kNoAnswerText,
                   {}},
        AnswerCase{"content_null",
                   with_message({{"role", "assistant"}, {"content", nullptr}}),
                   kNoAnswerText,
                   {}},
        AnswerCase{"content_missing", with_message({{"role", "assistant"}}), kNoAnswerText, {}},
        // Found by fuzzing: parts with no text part showed an empty result.
        AnswerCase{"content_parts_without_text",
                   with_message({{"role", "assistant"},
                                 {"content",
                                  {{{"type", "image_url"}, {"image_url", {{"url", "x"}}}},
                                   {{"type", "_ype"}, {"text", "b"}}}}}),
                   kNoAnswerText,
                   {}},
        AnswerCase{"content_empty_parts",
                   with_message({{"role", "assistant"}, {"content", json::array()}}),
                   kNoAnswerText,
                   {}}),
    [](const auto& info) { return info.param.name; });

// Error code 1301 and a choice that stopped with "sensitive" both give kRefusalText silently. The
// partial content "半截回答" in the second case is not shown.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ServiceAnswer,
    testing::Values(
        AnswerCase{"sensitive_content_error", vendor_error(400, "1301"), kRefusalText, {}},
        AnswerCase{"stopped_as_sensitive",
                   with_choice({{"index", 0},
                                {"finish_reason", "sensitive"},
                                {"message", {{"role", "assistant"}, {"content", "半截回答"}}}}),
                   kRefusalText,
                   {}}),
    [](const auto& info) { return info.param.name; });

// Each status and code maps to a text for the user and one line naming both. Replies without a
// JSON error object give "no error code". 1302 and 1113 at 429 share the rate-limited text. 20u <<
// 20 is 20,971,520 bytes, above the 8 MB named in the line.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServiceAnswer,
    testing::Values(
        AnswerCase{
            "key_rejected", vendor_error(401, "1000"), kKeyRejectedText, {"HTTP 401", "1000"}},
        AnswerCase{
            "rate_limited", vendor_error(429, "1302"), kRateLimitedText, {"HTTP 429", "1302"}},
        AnswerCase{
            "balance_used_up", vendor_error(429, "1113"), kRateLimitedText, {"HTTP 429", "1113"}},
        AnswerCase{
            "bad_image", vendor_error(400, "1210"), kRequestRejectedText, {"HTTP 400", "1210"}},
        AnswerCase{"input_too_long",
                   vendor_error(400, "1261"),
                   kRequestRejectedText,
                   {"HTTP 400", "1261"}},
        AnswerCase{
            "unknown_model", vendor_error(400, "1211"), kRequestRejectedText, {"HTTP 400", "1211"}},
        AnswerCase{"wrong_path",
                   Reply::raw(404, "not found", "text/plain"),
                   kRequestRejectedText,
                   {"HTTP 404", "no error code"}},
        AnswerCase{
            "server_error", vendor_error(500, "500"), kServiceFailedText, {"HTTP 500", "500"}},
        AnswerCase{"service_unavailable",
                   Reply::raw(503, "", "text/plain"),
                   kServiceFailedText,
                   {"HTTP 503", "no error code"}},
        AnswerCase{"empty_body", Reply::raw(200, ""), kUnreadableAnswerText, {"HTTP 200"}},
        AnswerCase{"content_not_utf8",
                   Reply::raw(200, "{\"choices\": [{\"message\": {\"content\": \"\xff\xfe\"}}]}"),
                   kUnreadableAnswerText,
                   {"HTTP 200"}},
        AnswerCase{"twenty_megabytes",
                   Reply::answer(std::string(20u << 20, 'x')),
                   kUnreadableAnswerText,
                   {"larger than 8 MB"}},
        AnswerCase{"relay_error_page",
                   Reply::raw(502, "<html>bad gateway</html>", "text/html"),
                   kServiceFailedText,
                   {"HTTP 502", "no error code"}},
        AnswerCase{"answer_not_json",
                   Reply::raw(200, "{\"choices\": [", "application/json"),
                   kUnreadableAnswerText,
                   {"HTTP 200"}},
        AnswerCase{
            "answer_not_an_object", Reply::raw(200, "[1, 2]"), kUnreadableAnswerText, {"HTTP 200"}},
        AnswerCase{"connection_dropped_mid_answer",
                   cut_short(Reply::answer(std::string(4000, 'x'))),
                   kNoConnectionText,
                   {"no connection"}},
        AnswerCase{
            "too_slow", delayed(Reply::answer("late"), 10000), kTimedOutText, {"in time"}, 300ms}),
    [](const auto& info) { return info.param.name; });

// Relays and some gateways answer 200 with the vendor's error object in
// place of the answer: the same texts and lines as the error statuses.
INSTANTIATE_TEST_SUITE_P(
    ErrorsWithStatus200, ServiceAnswer,
    testing::Values(
        AnswerCase{"sensitive_content", vendor_error(200, "1301"), kRefusalText, {}},
        AnswerCase{
            "key_rejected", vendor_error(200, "1000"), kKeyRejectedText, {"HTTP 200", "1000"}},
        AnswerCase{
            "rate_limited", vendor_error(200, "1302"), kRateLimitedText, {"HTTP 200", "1302"}},
        AnswerCase{
            "bad_image", vendor_error(200, "1210"), kRequestRejectedText, {"HTTP 200", "1210"}},
        AnswerCase{
            "server_error", vendor_error(200, "500"), kServiceFailedText, {"HTTP 200", "500"}},
        AnswerCase{"no_code",
                   Reply::raw(200, R"({"error": {"message": "detail the user must not see"}})"),
                   kServiceFailedText,
                   {"HTTP 200", "no error code"}}),
    [](const auto& info) { return info.param.name; });

// A port bound but not listening: connections to it are refused.
class RefusingPort {
public:
    // The zeroed address leaves port 0, so bind takes a free loopback port, and getsockname reads
    // back which one. Without listen(), connections to it are refused at once. Any failed step
    // throws.
    RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname uses the length as both input and output.
        socklen_t length = sizeof(address);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a port");
        }
        // sin_port is in network byte order.
        port_ = ntohs(address.sin_port);
    }
    // Closing the socket frees the port when the test ends.
    ~RefusingPort() { ::close(socket_); }
    int port() const { return port_; }

private:
    int socket_;
    int port_ = 0;
};

// A refused connection gives kNoConnectionText and exactly one line, which starts with the fixed
// prefix and leaves out the key.
TEST(ServiceUnreachable, GivesTheConnectionTextWithOneLine) {
    RefusingPort port;
    ServiceSettings settings;
    // Only the port leads to the refusing socket. The path matches the vendor's API so the URL
    // stays well formed.
    settings.base_url = "http://127.0.0.1:" + std::to_string(port.port()) + "/api/paas/v4";
    const VisionClient client(kSecretKey, settings);
    QString text;
    const QStringList lines = stdout_lines([&] {
        text = client.get_ai_response({{QStringLiteral("user"), QStringLiteral("在吗？")}});
    });
    EXPECT_EQ(text, kNoConnectionText);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Vision request failed: no connection")))
        << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QString::fromStdString(kSecretKey)));
}

// Both cases stop before anything is sent. Both clients point at the same fake service, so the
// check at the end covers the two cases together.
TEST(RequestNotMade, WithoutAKeyOrWithAnImageThatCannotBeEncoded) {
    FakeService service;
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::white);
    struct Case {
        const char* name;
        std::string key;
        QImage image;
        QString text;
        const char* line;
    };
    // An empty key gives kNoKeyText. A null QImage goes through png_within_service_limits, and the
    // client reports that it cannot be encoded.
    for (const Case& c :
         {Case{"no_key", "", image, kNoKeyText, "Vision request not sent: no API key"},
          Case{"null_image", kSecretKey, QImage(), kImageNotEncodedText,
               "Vision request not sent: the image cannot be encoded as PNG"}}) {
        SCOPED_TRACE(c.name);
        // A new client per case, so the second case does not depend on state left by the first.
        const VisionClient client(c.key, settings_for(service));
        QString text;
        const QStringList lines = stdout_lines([&] {
            text = client.process_image_with_glm4v(png_within_service_limits(c.image), QString());
        });
        EXPECT_EQ(text, c.text);
        // The whole line must match exactly, and it must be the only line printed.
        EXPECT_EQ(lines, QStringList{QString::fromLatin1(c.line)});
    }
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace orvelle
