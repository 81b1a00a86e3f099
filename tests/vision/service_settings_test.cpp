// "base_url" and "model" in config.json: read once when the client is made,
// unusable values refused with one line, and a usable loopback address really
// used.
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QImage>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvelle {
namespace {

using test::FakeService;
using test::kSecretKey;
using test::stdout_lines;
using test::TempResourceFolder;

// The placeholder lets a case name the fake service before its port is known. `replace_fake` swaps
// it into the config text, and the test compares `base_url` against it to pick the address the
// client must hold.
constexpr const char* kFake = "{fake}";  // stands for the fake service's base_url

// One row of the table. It gives the config.json text to write (or none), the `base_url` and model
// the client must end up with, and the exact stdout line that making the client must print. An
// empty `base_url` (`kNoUrl`) means the client must hold no address at all.
struct SettingsCase {
    const char* name;
    std::optional<std::string> config;  // no file when empty; kFake is replaced
    std::string base_url;               // kFake: requests go to the fake service
    std::string model;
    std::optional<std::string> line;  // the one diagnostic line, if any
};

// Failures name the case rather than dump its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// Each search restarts at position 0, so this ends only while `url` itself does not contain the
// placeholder. For example, with `url` U, the text `{"base_url": "{fake}/"}` becomes `{"base_url":
// "U/"}`.
std::string replace_fake(std::string text, const std::string& url) {
    for (auto at = text.find(kFake); at != std::string::npos; at = text.find(kFake)) {
        text.replace(at, std::string(kFake).size(), url);
    }
    return text;
}

// The fixture carries no state. The two instantiations below supply the cases, and each case's
// name becomes its test name.
class ServiceSettingsFromConfig : public testing::TestWithParam<SettingsCase> {};

TEST_P(ServiceSettingsFromConfig, AreTakenWhenUsableAndOtherwiseRefusedWithOneLine) {
    const SettingsCase& c = GetParam();
    // The service is started before the config is written, because its `base_url` (with its chosen
    // port) is what replaces the placeholder.
    FakeService service;
    TempResourceFolder folder;
    // A `nullopt` config leaves the folder without config.json, which is the `no_file` case.
    if (c.config) {
        folder.write(QStringLiteral("config.json"),
                     QByteArray::fromStdString(replace_fake(*c.config, service.base_url())));
    }

    std::unique_ptr<VisionClient> client;
    // Only output printed while the client is made is captured, so the "one line at most" rule
    // here covers construction alone.
    const QStringList lines = stdout_lines([&] { client = make_vision_client(kSecretKey); });

    // Cases that point at the fake service can only know its address at run time, so the expected
    // address is resolved here rather than in the table.
    const std::string expected_url = c.base_url == kFake ? service.base_url() : c.base_url;
    EXPECT_EQ(client->settings().base_url, expected_url);
    EXPECT_EQ(client->settings().model, c.model);
    // Either exactly the one expected line was printed or nothing was. A failure prints what did
    // appear.
    if (c.line) {
        EXPECT_EQ(lines, QStringList{QString::fromStdString(*c.line)});
    } else {
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    }

    // Only cases aimed at the fake service send a real request. The file is overwritten first with
    // another loopback address, so an answer from the fake service proves the settings were not
    // read again.
    if (c.base_url == kFake) {
        // Read once: a later change to the file does not move the client.
        folder.write(QStringLiteral("config.json"), R"({"base_url": "http://127.0.0.1:1/x"})");
        EXPECT_EQ(client->get_ai_response({{QStringLiteral("user"), QStringLiteral("hi")}}),
                  QStringLiteral("fake answer"));
        const auto requests = service.requests();
        // Exactly one request must arrive, so the client does not retry or send twice for one
        // call.
        ASSERT_EQ(requests.size(), 1u);
        // The `trailing_slash` case expects this same path, so a `base_url` ending in "/" must not
        // give a doubled slash before the completions path.
        EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
        // The model sent in the request body is the one the client settled on, including the
        // default when config.json gave none.
        EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], c.model);
    }
}

// Held as a `std::string` so it compares in `EXPECT_EQ` like the other addresses in the table.
const std::string kDefaultUrl = kDefaultBaseUrl;
// A refused "base_url" leaves no address at all: never the vendor's in its place.
const std::string kNoUrl;
// Builds the exact refusal line with the reason in parentheses. For example, `refused_url("not a
// text")` gives the line that ends in "(not a text): no analysis is sent until it is mended".
std::string refused_url(const std::string& why) {
    return "Refusing \"base_url\" in config.json (" + why +
           "): no analysis is sent until it is mended";
}
// A bad model is replaced by the default and reported, while the address stays the default one.
// The `empty_model` and `model_not_text` cases below expect `kDefaultUrl`, not `kNoUrl`.
const std::string kModelRefused =
    "Ignoring \"model\" in config.json (not a non-empty text), using glm-4v";
const char* const kNotLoopback = "plain http:// is accepted only for a loopback host";

INSTANTIATE_TEST_SUITE_P(
    Usable, ServiceSettingsFromConfig,
    testing::Values(
        SettingsCase{"no_file", std::nullopt, kDefaultUrl, "glm-4v", std::nullopt},
        SettingsCase{"neither_member", R"({"trigger_mode": "auto"})", kDefaultUrl, "glm-4v",
                     std::nullopt},
        SettingsCase{"damaged_file", R"({"trigger_mode": )", kDefaultUrl, "glm-4v", std::nullopt},
        // Over the settings file's 1 MB: not read at all, however valid.
        SettingsCase{
            "file_over_a_megabyte",
            R"({"model": "glm-4v-plus", "padding": ")" + std::string(1 << 20, 'x') + R"("})",
            kDefaultUrl, "glm-4v", std::nullopt},
        SettingsCase{"loopback_http", R"({"trigger_mode": "auto", "base_url": "{fake}"})", kFake,
                     "glm-4v", std::nullopt},
        SettingsCase{"trailing_slash", R"({"base_url": "{fake}/", "model": "glm-4v-plus"})", kFake,
                     "glm-4v-plus", std::nullopt},
        SettingsCase{"model_only", R"({"model": "glm-4v-flash"})", kDefaultUrl, "glm-4v-flash",
                     std::nullopt},
        SettingsCase{"https_relay", R"({"base_url": "https://relay.example.org/v4"})",
                     "https://relay.example.org/v4", "glm-4v", std::nullopt},
        SettingsCase{"http_localhost", R"({"base_url": "http://localhost:8080/v4"})",
                     "http://localhost:8080/v4", "glm-4v", std::nullopt},
        SettingsCase{"http_ipv6_loopback", R"({"base_url": "http://[::1]:8080/v4"})",
                     "http://[::1]:8080/v4", "glm-4v", std::nullopt}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Refused, ServiceSettingsFromConfig,
    testing::Values(
        SettingsCase{"http_to_another_host", R"({"base_url": "http://relay.example.org/v4"})",
                     kNoUrl, "glm-4v", refused_url(kNotLoopback)},
        SettingsCase{"loopback_lookalike_name",
                     R"({"base_url": "http://127.0.0.1.example.org/v4"})", kNoUrl, "glm-4v",
                     refused_url(kNotLoopback)},
        SettingsCase{"other_scheme", R"({"base_url": "ftp://127.0.0.1/v4"})", kNoUrl, "glm-4v",
                     refused_url("not an https:// address")},
        SettingsCase{"no_host", R"({"base_url": "open.bigmodel.cn/api"})", kNoUrl, "glm-4v",
                     refused_url("not a valid http(s) address with a host")},
        SettingsCase{"with_query", R"({"base_url": "https://relay.example.org/v4?k=1"})", kNoUrl,
                     "glm-4v",
                     refused_url("the address must not hold a user name, a query or a fragment")},
        SettingsCase{"with_user", R"({"base_url": "https://me:pw@relay.example.org/v4"})", kNoUrl,
                     "glm-4v",
                     refused_url("the address must not hold a user name, a query or a fragment")},
        SettingsCase{"not_text", R"({"base_url": 42})", kNoUrl, "glm-4v",
                     refused_url("not a text")},
        SettingsCase{"empty_model", R"({"model": ""})", kDefaultUrl, "glm-4v", kModelRefused},
        SettingsCase{"model_not_text", R"({"model": ["glm-4v"]})", kDefaultUrl, "glm-4v",
                     kModelRefused}),
    [](const auto& info) { return info.param.name; });

// A second listener on loopback that counts the connections it gets and
// closes each at once.
class CountingListener {
public:
    // The address is zero-initialised, so its port is 0 and the kernel picks a free loopback port,
    // which `getsockname` then reads back. Any failing step throws before the thread starts.
    CountingListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_, 16) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        // Polling with a 20 ms timeout lets the loop see `stopping_` within about that long,
        // instead of blocking forever in `accept`.
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd ready{socket_, POLLIN, 0};
                if (::poll(&ready, 1, 20) == 1) {
                    const int connection = ::accept(socket_, nullptr, nullptr);
                    // Each accepted connection is counted and closed at once, so a client reaching
                    // this listener gets no answer but is still recorded.
                    if (connection >= 0) {
                        ++accepted_;
                        ::close(connection);
                    }
                }
            }
        });
    }
    // The flag is set and the thread joined before the socket is closed, so the thread never polls
    // a closed descriptor.
    ~CountingListener() {
        stopping_ = true;
        thread_.join();
        ::close(socket_);
    }
    int port() const { return port_; }
    // `accepted_` is atomic because the listener thread increments it while the test thread reads
    // it.
    int accepted() const { return accepted_; }

private:
    int socket_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Sets the proxy variables libcurl reads for as long as it lives.
class ProxyThrough {
public:
    // Points each proxy variable at the local listener and removes both `no_proxy` spellings, so
    // no host is exempt from the proxy while this object lives.
    explicit ProxyThrough(int port) {
        const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
        for (const char* name : kNames) ::setenv(name, proxy.c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    // The variables are removed, not restored, and the `no_proxy` values removed in the
    // constructor stay unset.
    ~ProxyThrough() {
        for (const char* name : kNames) ::unsetenv(name);
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                             "ALL_PROXY", "all_proxy"};
};

// Each address below aims either at the fake service directly or at the second listener, directly
// or through the proxy. So any request the client sent, by any road, would show up in one of the
// two counts checked at the end.
TEST(RefusedBaseUrl, SendsNothingAnywhereAndSaysWhichSettingIsWrong) {
    FakeService service;
    CountingListener second;
    // Any request the client made would reach the second listener: the
    // vendor's address (or any address but loopback's own) through the
    // proxy, a plain http relay directly.
    ProxyThrough proxy(second.port());
    const std::string fake_port = std::to_string(service.port());
    const std::string second_port = std::to_string(second.port());
    // There are four refusals: a non-https scheme, plain http to a non-loopback host, an address
    // missing the colon after http, and https with user info. The last three target the ports of
    // real listeners.
    for (const std::string& base_url : {"ftp://127.0.0.1:" + fake_port + "/api/paas/v4",
                                        "http://relay.example.org:" + second_port + "/v4",
                                        "http//127.0.0.1:" + fake_port + "/api/paas/v4",
                                        "https://me:pw@127.0.0.1:" + fake_port + "/api/paas/v4"}) {
        SCOPED_TRACE(base_url);
        TempResourceFolder folder;
        // The JSON library writes the file, so the address is quoted and escaped as valid JSON.
        folder.write(QStringLiteral("config.json"),
                     QByteArray::fromStdString(nlohmann::json{{"base_url", base_url}}.dump()));
        std::unique_ptr<VisionClient> client;
        const QStringList made = stdout_lines([&] { client = make_vision_client(kSecretKey); });
        ASSERT_EQ(made.size(), 1) << made.join('\n').toStdString();
        EXPECT_TRUE(made[0].startsWith(QStringLiteral("Refusing \"base_url\" in config.json (")))
            << made[0].toStdString();

        // A tiny image is enough, since the request must be refused before anything about the
        // image could matter.
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QString image_text;
        QString follow_up_text;
        // Each of the two calls must print the same "not sent" line, which gives two identical
        // lines. Both must return the refusal text instead of reaching the network.
        const QStringList sent = stdout_lines([&] {
            image_text = client->process_image_with_glm4v(png_within_service_limits(image),
                                                          QStringLiteral("看图"));
            follow_up_text =
                client->get_ai_response({{QStringLiteral("user"), QStringLiteral("hi")}});
        });
        EXPECT_EQ(image_text, kBaseUrlRefusedText);
        EXPECT_EQ(follow_up_text, kBaseUrlRefusedText);
        EXPECT_TRUE(kBaseUrlRefusedText.contains(QStringLiteral("base_url")));
        EXPECT_EQ(sent, QStringList(2, QStringLiteral("Vision request not sent: \"base_url\" in "
                                                      "config.json was refused")));
    }
    // The counts are checked once all four addresses have been tried, so a send on any of them
    // fails the test.
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(second.accepted(), 0);
}

}  // namespace
}  // namespace orvelle
