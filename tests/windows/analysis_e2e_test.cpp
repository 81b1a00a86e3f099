// The whole road in the real program: a screenshot copied with xclip, the
// prompt window, Enter, the request to a fake service in its own process, the
// result window, a follow-up typed with real key presses, and the copied
// transcript read back from the X clipboard.
#include "app/prompt_file.h"
#include "fake_service/fake_service_process.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>
#include <QImage>
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>

namespace orvelle {
namespace {

using namespace test;

const QString kScreenshot = QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png");

class AnalysisRoad : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        folder_.write(QStringLiteral("config.json"), service_.config_json("auto"));
    }

    // Starts the program and copies the screenshot; returns the prompt window.
    QString copy_screenshot_and_wait_for_prompt_window(OrvelleProcess& app) {
        EXPECT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
            << app.transcript().toStdString();
        put_png_on_clipboard(kScreenshot);
        QStringList found;
        EXPECT_TRUE(wait_until(
            [&] { return !(found = find_windows(QStringLiteral("请选择分析类型"))).isEmpty(); },
            15s))
            << app.transcript().toStdString();
        return found.value(0);
    }

    static void press_in(const QString& window, const QStringList& keys) {
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool(QStringList{QStringLiteral("key")} + keys);
    }

    static QString wait_for_window_titled(const QString& title) {
        QStringList found;
        wait_until([&] { return !(found = find_windows(title)).isEmpty(); }, 15s);
        return found.value(0);
    }

    TempResourceFolder folder_;
    FakeServiceProcess service_;
};

TEST_F(AnalysisRoad, FromCopiedScreenshotToCopiedTranscript) {
    service_.push(Reply::answer("A terminal and a clock.").after_ms(500));
    service_.push(Reply::answer("The clock shows ten past ten."));
    OrvelleProcess app(folder_.path());
    const QString prompt_window = copy_screenshot_and_wait_for_prompt_window(app);
    ASSERT_FALSE(prompt_window.isEmpty());

    press_in(prompt_window, {QStringLiteral("Return")});
    EXPECT_FALSE(wait_for_window_titled(QStringLiteral("分析中")).isEmpty())
        << "the waiting window shows while the service thinks";
    EXPECT_TRUE(find_windows(QStringLiteral("请选择分析类型")).isEmpty());

    // The service gets the whole screenshot and the first default prompt.
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app.transcript().toStdString();
    const auto analysis = nlohmann::json::parse(service_.requests().at(0).body);
    const auto& content = analysis.at("messages").at(0).at("content");
    EXPECT_EQ(QString::fromStdString(content.at(0).at("text").get<std::string>()),
              default_prompts().first());
    const QImage sent = QImage::fromData(
        QByteArray::fromBase64(QByteArray::fromStdString(content.at(1).at("image_url").at("url"))),
        "PNG");
    EXPECT_EQ(sent.convertToFormat(QImage::Format_RGB32),
              QImage(kScreenshot).convertToFormat(QImage::Format_RGB32));

    const QString result_window = wait_for_window_titled(QStringLiteral("AI图片识别结果"));
    ASSERT_FALSE(result_window.isEmpty()) << app.transcript().toStdString();
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("Displaying Result: A terminal and a clock.")));
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("分析中")).isEmpty(); }));

    // Coming to the window puts the keyboard in the entry; type and send.
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), result_window});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
             QStringLiteral("What time is it?")});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(2, 15s)) << app.transcript().toStdString();
    EXPECT_EQ(nlohmann::json::parse(service_.requests().at(1).body).at("messages"),
              nlohmann::json::parse(R"([
                  {"role": "system", "content": "A terminal and a clock."},
                  {"role": "user", "content": "What time is it?"}])"));

    // From the entry, two tabs reach "复制结果"; space presses it. Pressed
    // again until the answer is in, since it may still be on its way.
    xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab")});
    const QString expected = QStringLiteral(
        "A terminal and a clock.\nUser: What time is it?\n\nAI: The clock shows ten past ten.\n\n");
    QString copied;
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                copied = read_clipboard_text();
            } catch (const std::exception&) {
                copied.clear();  // still the screenshot: no text to read
            }
            if (copied == expected) return true;
            xdotool({QStringLiteral("key"), QStringLiteral("space")});
            return false;
        },
        15s))
        << copied.toStdString();

    // Escape closes the result window.
    press_in(result_window, {QStringLiteral("Escape")});
    EXPECT_TRUE(
        wait_until([] { return find_windows(QStringLiteral("AI图片识别结果")).isEmpty(); }));
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

struct ServiceError {
    const char* name;
    Reply reply;
    std::optional<QString> text;  // the exact text, when it is a fixed one
};

void PrintTo(const ServiceError& error, std::ostream* out) { *out << error.name; }

class AnalysisRoadError : public AnalysisRoad, public testing::WithParamInterface<ServiceError> {};

TEST_P(AnalysisRoadError, ShowsTheTextForTheErrorInTheResultWindow) {
    service_.set_default(GetParam().reply);
    OrvelleProcess app(folder_.path());
    const QString prompt_window = copy_screenshot_and_wait_for_prompt_window(app);
    ASSERT_FALSE(prompt_window.isEmpty());
    press_in(prompt_window, {QStringLiteral("Return")});
    ASSERT_TRUE(service_.wait_for_requests(1, 15s)) << app.transcript().toStdString();
    ASSERT_FALSE(wait_for_window_titled(QStringLiteral("AI图片识别结果")).isEmpty())
        << app.transcript().toStdString();
    EXPECT_TRUE(wait_until([] { return find_windows(QStringLiteral("分析中")).isEmpty(); }));

    const QString prefix = QStringLiteral("Displaying Result: ");
    QString shown;
    ASSERT_TRUE(wait_until([&] {
        for (const QString& line : app.lines()) {
            if (line.startsWith(prefix)) shown = line.mid(prefix.size());
        }
        return !shown.isNull();
    })) << app.transcript().toStdString();
    if (GetParam().text) {
        EXPECT_EQ(shown, *GetParam().text);
    } else {
        EXPECT_FALSE(shown.trimmed().isEmpty()) << app.transcript().toStdString();
    }
    EXPECT_FALSE(app.transcript().contains(QStringLiteral("test-key")))
        << "the key leaked: " << app.transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AnalysisRoadError,
    testing::Values(
        ServiceError{"Refusal", Reply::error(400, "1301", "contentFilter"), kRefusalText},
        ServiceError{"ServerError", Reply::error(500, "500", "internal error"), std::nullopt},
        ServiceError{"RateLimit", Reply::error(429, "1302", "too many requests"), std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvelle
