// "base_url" and "model" in config.json: read once when the client is made,
// unusable values refused with one line, and a usable loopback address really
// used.
#include "fake_service/fake_service.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvelle {
namespace {

using test::FakeService;
using test::kSecretKey;
using test::stdout_lines;
using test::TempResourceFolder;

constexpr const char* kFake = "{fake}";  // stands for the fake service's base_url

struct SettingsCase {
    const char* name;
    std::optional<std::string> config;  // no file when empty; kFake is replaced
    std::string base_url;               // kFake: requests go to the fake service
    std::string model;
    std::optional<std::string> line;  // the one diagnostic line, if any
};

// Failures name the case rather than dump its bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

std::string replace_fake(std::string text, const std::string& url) {
    for (auto at = text.find(kFake); at != std::string::npos; at = text.find(kFake)) {
        text.replace(at, std::string(kFake).size(), url);
    }
    return text;
}

class ServiceSettingsFromConfig : public testing::TestWithParam<SettingsCase> {};

TEST_P(ServiceSettingsFromConfig, AreTakenWhenUsableAndOtherwiseRefusedWithOneLine) {
    const SettingsCase& c = GetParam();
    FakeService service;
    TempResourceFolder folder;
    if (c.config) {
        folder.write(QStringLiteral("config.json"),
                     QByteArray::fromStdString(replace_fake(*c.config, service.base_url())));
    }

    std::unique_ptr<VisionClient> client;
    const QStringList lines = stdout_lines([&] { client = make_vision_client(kSecretKey); });

    const std::string expected_url = c.base_url == kFake ? service.base_url() : c.base_url;
    EXPECT_EQ(client->settings().base_url, expected_url);
    EXPECT_EQ(client->settings().model, c.model);
    if (c.line) {
        EXPECT_EQ(lines, QStringList{QString::fromStdString(*c.line)});
    } else {
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    }

    if (c.base_url == kFake) {
        // Read once: a later change to the file does not move the client.
        folder.write(QStringLiteral("config.json"), R"({"base_url": "http://127.0.0.1:1/x"})");
        EXPECT_EQ(client->get_ai_response({{QStringLiteral("user"), QStringLiteral("hi")}}),
                  QStringLiteral("fake answer"));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
        EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], c.model);
    }
}

const std::string kDefaultUrl = kDefaultBaseUrl;
const std::string kUrlRefused = std::string("Ignoring \"base_url\" in config.json (");
std::string refused_url(const std::string& why) {
    return kUrlRefused + why + "), using " + kDefaultUrl;
}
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
                     kDefaultUrl, "glm-4v", refused_url(kNotLoopback)},
        SettingsCase{"loopback_lookalike_name",
                     R"({"base_url": "http://127.0.0.1.example.org/v4"})", kDefaultUrl, "glm-4v",
                     refused_url(kNotLoopback)},
        SettingsCase{"other_scheme", R"({"base_url": "ftp://127.0.0.1/v4"})", kDefaultUrl, "glm-4v",
                     refused_url("not an https:// address")},
        SettingsCase{"no_host", R"({"base_url": "open.bigmodel.cn/api"})", kDefaultUrl, "glm-4v",
                     refused_url("not a valid http(s) address with a host")},
        SettingsCase{"with_query", R"({"base_url": "https://relay.example.org/v4?k=1"})",
                     kDefaultUrl, "glm-4v",
                     refused_url("the address must not hold a user name, a query or a fragment")},
        SettingsCase{"with_user", R"({"base_url": "https://me:pw@relay.example.org/v4"})",
                     kDefaultUrl, "glm-4v",
                     refused_url("the address must not hold a user name, a query or a fragment")},
        SettingsCase{"not_text", R"({"base_url": 42})", kDefaultUrl, "glm-4v",
                     refused_url("not a text")},
        SettingsCase{"empty_model", R"({"model": ""})", kDefaultUrl, "glm-4v", kModelRefused},
        SettingsCase{"model_not_text", R"({"model": ["glm-4v"]})", kDefaultUrl, "glm-4v",
                     kModelRefused}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle
