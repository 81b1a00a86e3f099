// What goes over the wire: path, headers and the JSON body, member by member,
// read back by a real HTTP server. Both requests ask for the answer as a
// stream; nothing else differs from the service's defaults.
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "support/captured_output.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orvelle {
namespace {

using nlohmann::json;
using test::FakeService;
using test::kSecretKey;
using test::settings_for;

// x*255/width and y*255/height stay below 255, and `alpha` sets how transparent every pixel is.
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

// nlohmann::json keeps object members sorted by name, so the list comes out alphabetical. The
// comparisons below therefore check which members exist, not the order they were written in.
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

// The image is a function so each case builds its image inside the test rather than at
// instantiation.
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

    // The image goes through png_within_service_limits first. Every case here is within the
    // limits, so the full-size picture must be the one that arrives.
    EXPECT_EQ(client.process_image_with_glm4v(png_within_service_limits(image), c.prompt),
              QStringLiteral("fake answer"));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    expect_request_line_and_headers(requests[0]);
    const json body = json::parse(requests[0].body);
    // Exactly these three members, so no sampling or other options are sent.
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
    // The url holds bare Base64 with no "data:" prefix and no line breaks. A length that is a
    // multiple of 4 means the padding was kept.
    EXPECT_EQ(url.find("data:"), std::string::npos);
    EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(url.size() % 4, 0u) << "Base64 without padding";
    // AbortOnBase64DecodingErrors makes decoding fail on any character outside the standard
    // alphabet, and the result converts to false.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(url),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded) << "not standard Base64";
    ASSERT_TRUE(decoded.decoded.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage sent = QImage::fromData(decoded.decoded, "PNG");
    EXPECT_EQ(sent.size(), image.size()) << "the full-size image, not a reduced one";
    EXPECT_EQ(sent.convertToFormat(QImage::Format_ARGB32),
              image.convertToFormat(QImage::Format_ARGB32));
}

// The null QString prompt must still produce a text part with an empty string. The alpha-128 image
// checks that semi-transparent pixels survive.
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

// The image body is written as text around the Base64 rather than by the JSON
// serializer: on the wire it must be byte for byte what the serializer gives
// for the same object, whatever the prompt holds.
std::string serialized_image_body(const std::string& model, const QString& prompt,
                                  const QByteArray& base64) {
    using Ordered = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so members come out as the wire order should be: model,
    // messages, stream; role before content; type before text or image_url.
    Ordered content = Ordered::array();
    content.push_back({{"type", "text"}, {"text", prompt.toUtf8().toStdString()}});
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", base64.toStdString()}}}});
    Ordered message = {{"role", "user"}, {"content", std::move(content)}};
    const Ordered body = {
        {"model", model}, {"messages", Ordered::array({std::move(message)})}, {"stream", true}};
    // Compact output with no indent. ensure_ascii is false, so non-ASCII text is written as raw
    // UTF-8. The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, which
    // matters for the lone-surrogate prompt.
    return body.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

TEST(ImageRequestBody, IsByteForByteWhatTheSerializerWritesForIt) {
    QFile file(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file's bytes are Base64-encoded as they are. The body is compared as text, so the Base64
    // need not be re-derived from an image.
    const QByteArray screenshot = file.readAll().toBase64();
    // Only the PNG signature: a short payload that leaves the prompt escaping as the main content
    // of the body.
    const QByteArray tiny = QByteArray("\x89PNG\r\n\x1a\n").toBase64();
    struct Case {
        const char* name;
        std::string model;
        QString prompt;
        // A reference to `screenshot` or `tiny`, both of which outlive the loop.
        const QByteArray& base64;
    };
    const Case cases[] = {
        {"chinese", "glm-4v", QStringLiteral("请详细描述这张截图的内容。"), screenshot},
        {"empty", "glm-4v", QString(), tiny},
        {"quotes_and_backslashes", "glm-4v-plus",
         QStringLiteral(R"("引号" \ C:\path\ \" "url":"" \u0041)"), tiny},
        {"control_characters", "glm-4v",
         QStringLiteral("行\n\r\t\b\f") + QChar(0x01) + QChar(0x1f) + QChar(0x7f) +
             QStringLiteral(" end"),
         screenshot},
        {"beyond_the_basic_plane_and_a_lone_surrogate", "glm-4.5v",
         QStringLiteral("表情 😀 ") + QChar(0xd800) + QStringLiteral(" 完"), tiny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        ServiceSettings settings = settings_for(service);
        // The model is varied per case, so the model string is also checked byte for byte.
        settings.model = c.model;
        const VisionClient client(kSecretKey, settings);
        EXPECT_EQ(client.process_image_base64(c.base64, c.prompt), QStringLiteral("fake answer"));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::string expected = serialized_image_body(c.model, c.prompt, c.base64);
        // Compared as booleans first: a mismatch would otherwise print megabytes.
        ASSERT_EQ(requests[0].body.size(), expected.size());
        // The sizes are already equal, so mismatch walks both strings over the same length; `sent`
        // is the end iterator only when every byte matches.
        const auto [sent, wanted] =
            std::mismatch(requests[0].body.begin(), requests[0].body.end(), expected.begin());
        EXPECT_TRUE(sent == requests[0].body.end())
            << "first difference at byte " << (sent - requests[0].body.begin()) << ": "
            << std::string(sent, requests[0].body.end()).substr(0, 40) << " against "
            << std::string(wanted, expected.end()).substr(0, 40);
    }
}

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
    // The expected body is built as plain json. Object equality then ignores member order, while
    // the messages array is compared in order, system message first.
    json expected_messages = json::array();
    for (const ChatMessage& message : conversation) {
        expected_messages.push_back(
            {{"role", message.role.toStdString()}, {"content", message.content.toStdString()}});
    }
    EXPECT_EQ(body,
              (json{{"model", "glm-4v-plus"}, {"messages", expected_messages}, {"stream", true}}));
}

// A screen as wide as `screens` 4K screens side by side, or a 5K screen: the
// recorded 4K screenshot where it fits, desktop colour around it.
QImage wide_screenshot(int width, int height) {
    // The 4K screenshot is tiled from the left every screen.width() pixels at y=0. Whatever it
    // does not cover, such as the lower part of a 7000-pixel-tall image, keeps the fill colour,
    // and drawing past the right edge is clipped.
    const QImage screen(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-4k-a.png"));
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(32, 62, 96));
    QPainter painter(&image);
    for (int x = 0; x < width; x += screen.width()) painter.drawImage(x, 0, screen);
    return image;
}

// Noise barely compresses: a PNG far over the byte limit at any size that
// fits the side limit.
QImage noise(int width, int height) {
    // Fixed seed, so every run builds the same noise.
    QImage image(width, height, QImage::Format_RGB32);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // A linear congruential step. Shifting right by 8 keeps the top 24 bits as RGB, and
            // alpha is forced to 0xff so the image is opaque.
            state = state * 1664525u + 1013904223u;
            line[x] = 0xff000000u | (state >> 8);
        }
    }
    return image;
}

struct SentImage {
    QImage image;
    qsizetype png_bytes = 0;
};

// Decodes the image from the last request's body. It returns a null image when no request arrived,
// which the ASSERT below catches.
SentImage image_sent_to(const FakeService& service) {
    const auto requests = service.requests();
    if (requests.empty()) return {};
    const json body = json::parse(requests.back().body);
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(
        body["messages"][0]["content"][1]["image_url"]["url"].get<std::string>()));
    return {QImage::fromData(png, "PNG"), png.size()};
}

TEST(ImageLimits, AScreenshotBeyondTheServiceLimitsArrivesScaledToFitWithOneLine) {
    struct Case {
        const char* name;
        std::function<QImage()> image;
        QSize sent;  // empty: only known to fit, aspect kept
        const char* line;
    };
    // Worked sizes: 7680x2160 scaled to a 6000 side gives 2160*6000/7680 = 1687.5, rounded to
    // 1688. 2160x7000 gives 2160*6000/7000 = 1851.4, so 1851. The noise image already fits the
    // side limit and is shrunk only for its byte size, so its exact size is not fixed.
    for (const Case& c : {
             Case{"two_4k_screens", [] { return wide_screenshot(7680, 2160); }, QSize(6000, 1688),
                  "Image scaled from 7680x2160 to 6000x1688 to fit the service's limits"},
             Case{"tall", [] { return wide_screenshot(2160, 7000); }, QSize(1851, 6000),
                  "Image scaled from 2160x7000 to 1851x6000 to fit the service's limits"},
             Case{"too_many_bytes", [] { return noise(2200, 1400); }, QSize(), nullptr},
         }) {
        SCOPED_TRACE(c.name);
        const QImage image = c.image();
        FakeService service;
        const VisionClient client(kSecretKey, settings_for(service));
        QStringList lines;
        // Captures what the call prints to stdout, line by line, to check the single scaling
        // notice.
        lines = test::stdout_lines([&] {
            EXPECT_EQ(client.process_image_with_glm4v(png_within_service_limits(image), "看"),
                      "fake answer");
        });

        const SentImage sent = image_sent_to(service);
        ASSERT_FALSE(sent.image.isNull());
        EXPECT_LE(sent.png_bytes, kMaxImageBytes);
        EXPECT_LE(std::max(sent.image.width(), sent.image.height()), kMaxImageSide);
        // Every case must arrive narrower than it started.
        EXPECT_LT(sent.image.width(), image.width());
        if (c.sent.isValid()) {
            EXPECT_EQ(sent.image.size(), c.sent);
            EXPECT_EQ(lines, QStringList{QString::fromLatin1(c.line)});
        } else {
            // Aspect kept to the pixel.
            EXPECT_NEAR(double(sent.image.height()) * image.width() / image.height(),
                        sent.image.width(), 1.0);
            ASSERT_EQ(lines.size(), 1);
            EXPECT_EQ(lines[0],
                      QStringLiteral("Image scaled from 2200x1400 to %1x%2 to fit the service's "
                                     "limits")
                          .arg(sent.image.width())
                          .arg(sent.image.height()));
        }
        // Scaled smoothly: a pixel-dropping copy of the desktop keeps none
        // of the in-between colours a smooth one makes of its edges.
        if (c.sent.isValid()) {
            // A nearest-neighbour copy at the same size. If the sent image matched it, the scaling
            // would have dropped pixels instead of blending them.
            const QImage nearest =
                image.scaled(sent.image.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
            EXPECT_NE(sent.image.convertToFormat(QImage::Format_RGB32), nearest);
        }
    }
}

TEST(ImageLimits, AScreenshotWithinTheLimitsArrivesWholeWithoutALine) {
    // 5120x2880 is under the 6000 side limit, and the tiled screenshot with flat fill compresses
    // under the byte limit. So it must arrive unchanged and print nothing.
    const QImage image = wide_screenshot(5120, 2880);
    FakeService service;
    const VisionClient client(kSecretKey, settings_for(service));
    const QStringList lines = test::stdout_lines([&] {
        EXPECT_EQ(client.process_image_with_glm4v(png_within_service_limits(image), "看"),
                  "fake answer");
    });
    const SentImage sent = image_sent_to(service);
    // The source image is RGB32, so the decoded image is converted to RGB32 for an exact
    // comparison.
    EXPECT_EQ(sent.image.convertToFormat(QImage::Format_RGB32), image);
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
}

TEST(ImageLimits, SizesAreScaledToTheSideLimitRoundedToWholePixels) {
    // The short side is scaled by the same factor and rounded: 2160*6000/7680 = 1687.5 gives 1688.
    // A side that scales below one pixel, as 10*6000/100000 = 0.6 or 1*6000/6001, becomes 1. Sizes
    // already at or under the limit stay as they are.
    EXPECT_EQ(fit_within_side({7680, 2160}, 6000), QSize(6000, 1688));
    EXPECT_EQ(fit_within_side({6000, 6000}, 6000), QSize(6000, 6000));
    EXPECT_EQ(fit_within_side({6001, 1}, 6000), QSize(6000, 1));
    EXPECT_EQ(fit_within_side({100000, 10}, 6000), QSize(6000, 1));
    EXPECT_EQ(fit_within_side({5120, 2880}, 6000), QSize(5120, 2880));
}

}  // namespace
}  // namespace orvelle
