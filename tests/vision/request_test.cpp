// What goes over the wire: path, headers and the JSON body, member by member,
// read back by a real HTTP server. Both requests ask for the answer as a
// stream; nothing else differs from the service's defaults.
#include "fake_service/fake_service.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QImage>
#include <QPainter>

#include <nlohmann/json.hpp>

namespace orvelle {
namespace {

using nlohmann::json;
using test::FakeService;
using test::kSecretKey;
using test::settings_for;

QImage gradient(int width, int height, QImage::Format format, int alpha) {
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixelColor(x, y, QColor(x * 255 / width, y * 255 / height, 90, alpha));
        }
    }
    return image;
}

QImage screenshot() {
    // As the clipboard hands it over.
    return QImage(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png"))
        .convertToFormat(QImage::Format_RGB32);
}

std::vector<std::string> member_names(const json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

using Names = std::vector<std::string>;

void expect_request_line_and_headers(const test::RecordedRequest& request) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/paas/v4/chat/completions");
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + kSecretKey);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
}

struct ImageCase {
    const char* name;
    std::function<QImage()> image;
    QString prompt;
};

// Failures name the case rather than dump its bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class ImageRequest : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageRequest, SendsOneUserMessageWithThePromptAndTheWholeImageAsBarePngBase64) {
    const ImageCase& c = GetParam();
    const QImage image = c.image();
    ASSERT_FALSE(image.isNull());
    FakeService service;
    const VisionClient client(kSecretKey, settings_for(service));

    EXPECT_EQ(client.process_image_with_glm4v(image, c.prompt), QStringLiteral("fake answer"));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    expect_request_line_and_headers(requests[0]);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(member_names(body), (Names{"messages", "model", "stream"}));
    EXPECT_EQ(body["model"], "glm-4v");
    EXPECT_EQ(body["stream"], true);
    ASSERT_EQ(body["messages"].size(), 1u);
    const json& message = body["messages"][0];
    EXPECT_EQ(member_names(message), (Names{"content", "role"}));
    EXPECT_EQ(message["role"], "user");
    ASSERT_TRUE(message["content"].is_array());
    ASSERT_EQ(message["content"].size(), 2u);
    EXPECT_EQ(message["content"][0], (json{{"type", "text"}, {"text", c.prompt.toStdString()}}));
    const json& image_part = message["content"][1];
    EXPECT_EQ(member_names(image_part), (Names{"image_url", "type"}));
    EXPECT_EQ(image_part["type"], "image_url");
    EXPECT_EQ(member_names(image_part["image_url"]), (Names{"url"}));

    const std::string url = image_part["image_url"]["url"];
    EXPECT_EQ(url.find("data:"), std::string::npos);
    EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(url.size() % 4, 0u) << "Base64 without padding";
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(url),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded) << "not standard Base64";
    ASSERT_TRUE(decoded.decoded.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage sent = QImage::fromData(decoded.decoded, "PNG");
    EXPECT_EQ(sent.size(), image.size()) << "the full-size image, not a reduced one";
    EXPECT_EQ(sent.convertToFormat(QImage::Format_ARGB32),
              image.convertToFormat(QImage::Format_ARGB32));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageRequest,
    testing::Values(ImageCase{"chinese_prompt",
                              [] { return gradient(37, 23, QImage::Format_RGB32, 255); },
                              QStringLiteral("请描述这张图片")},
                    ImageCase{"empty_prompt_is_empty_text",
                              [] { return gradient(5, 3, QImage::Format_ARGB32, 128); }, QString()},
                    ImageCase{"prompt_needing_escapes",
                              [] { return gradient(8, 8, QImage::Format_ARGB32, 255); },
                              QStringLiteral("第一行\n\"引号\" \\ \t end")},
                    ImageCase{"full_screenshot", screenshot, QStringLiteral("这张截图里有什么？")}),
    [](const auto& info) { return info.param.name; });

TEST(FollowUpRequest, SendsTheConversationAsTextMessagesInOrderSystemFirst) {
    FakeService service;
    ServiceSettings settings = settings_for(service);
    settings.model = "glm-4v-plus";
    const VisionClient client(kSecretKey, settings);
    const Conversation conversation{
        {QStringLiteral("system"), QStringLiteral("图片里是一只猫。")},
        {QStringLiteral("user"), QStringLiteral("它是什么颜色？")},
        {QStringLiteral("assistant"), QStringLiteral("橙色。")},
        {QStringLiteral("user"), QStringLiteral("\"它\"\n在做什么？")},
    };

    EXPECT_EQ(client.get_ai_response(conversation), QStringLiteral("fake answer"));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    expect_request_line_and_headers(requests[0]);
    const json body = json::parse(requests[0].body);
    json expected_messages = json::array();
    for (const ChatMessage& message : conversation) {
        expected_messages.push_back(
            {{"role", message.role.toStdString()}, {"content", message.content.toStdString()}});
    }
    EXPECT_EQ(body,
              (json{{"model", "glm-4v-plus"}, {"messages", expected_messages}, {"stream", true}}));
}

}  // namespace
}  // namespace orvelle
