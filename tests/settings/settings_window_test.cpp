// The settings window on a real display: values typed into it reach the very
// next request as the fake service sees it, a request in flight finishes with
// the old ones, a hotkey recorded in it reaches the running key listener,
// and its "测试" button tells the service's answers apart.
#include "windows/settings_window.h"
#include "app/settings_apply.h"
#include "fake_service/fake_service.h"
#include "image/image_limits.h"
#include "platform/key_listener.h"
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "support/captured_output.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/widget_finder.h"
#include "support/x11_tools.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

namespace orvelle {
namespace {

using namespace test;

QImage small_image() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::green);
    return image;
}

class SettingsWindowTest : public testing::Test {
protected:
    void SetUp() override {
        // No secret store here: the key goes to key.json, which the test can see.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        folder_.add_key("old-key");
        folder_.write(QStringLiteral("config.json"),
                      QByteArray::fromStdString(nlohmann::ordered_json{
                          {"trigger_mode", "auto"},
                          {"base_url", service_.base_url()},
                          {"model", "glm-4v"}}.dump(2)));
        captured_stdout([] { make_client_from_settings(); });
        install_settings_actions(
            {apply_saved_settings, [] { return false; }, [](bool, QString*) { return true; }});
        window_ = show_settings_window();
        ASSERT_TRUE(window_ != nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    }
    void TearDown() override {
        delete window_.data();
        client.reset();
        set_hotkey_listener(nullptr);
    }

    template <class T>
    T* field(const char* name) {
        return find_widget<T>(window_, QLatin1String(name));
    }
    QString status() { return field<QLabel>("settings_status")->text(); }

    // Presses Enter in the window, as a user who is done would.
    void save_with_enter() {
        window_->activateWindow();
        QTest::keyClick(field<QLineEdit>("address_edit"), Qt::Key_Return);
    }

    std::string model_of(const RecordedRequest& request) {
        return nlohmann::json::parse(request.body).value("model", "");
    }

    FakeService service_;
    TempResourceFolder folder_;
    QPointer<QWidget> window_;
};

TEST_F(SettingsWindowTest, ShowsTheSavedValuesWithTheKeyMasked) {
    auto* key = field<QLineEdit>("key_edit");
    EXPECT_EQ(key->text(), QStringLiteral("old-key"));
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    field<QCheckBox>("show_key")->click();
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(field<QLineEdit>("address_edit")->text(),
              QString::fromStdString(service_.base_url()));
    EXPECT_EQ(field<QComboBox>("model_box")->currentText(), QStringLiteral("glm-4v"));
    EXPECT_EQ(field<QLineEdit>("hotkey_edit")->text(), QStringLiteral("F2"));
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("Orvelle 设置"));
    // Every control the keyboard reaches says what it is.
    for (QWidget* widget : window_->findChildren<QWidget*>()) {
        if (widget->focusPolicy() & Qt::TabFocus && widget->isVisibleTo(window_) &&
            qobject_cast<QLabel*>(widget) == nullptr) {
            EXPECT_FALSE(widget->accessibleName().isEmpty())
                << widget->metaObject()->className() << " " << widget->objectName().toStdString();
        }
    }
}

TEST_F(SettingsWindowTest, ANewKeyAndModelReachTheVeryNextRequest) {
    // A request in flight when the settings change: its answer is held back.
    service_.push(Reply::stream_of(EventStream().text("旧").hold().text("的").finish().done()));
    std::atomic<bool> done{false};
    QString in_flight_answer;
    std::thread worker([&] {
        in_flight_answer = client.load()->process_image_with_glm4v(
            png_within_service_limits(small_image()), QStringLiteral("看"));
        done = true;
    });
    ASSERT_TRUE(service_.wait_for_steps_sent(1));

    field<QLineEdit>("key_edit")->setText(QStringLiteral("new-key"));
    field<QComboBox>("model_box")->setCurrentText(QStringLiteral("glm-4.5v"));
    captured_stdout([&] { save_with_enter(); });
    EXPECT_TRUE(status().contains(QStringLiteral("设置已保存"))) << status().toStdString();
    // No secret store answers here, and the window says where the key went.
    EXPECT_TRUE(status().contains(folder_.file_path(QStringLiteral("resources/key.json"))))
        << status().toStdString();

    // The old request finishes with the client it started with.
    service_.release();
    worker.join();
    EXPECT_EQ(in_flight_answer, QStringLiteral("旧的"));

    service_.push(Reply::answer("新"));
    EXPECT_EQ(client.load()->process_image_with_glm4v(png_within_service_limits(small_image()),
                                                      QStringLiteral("看")),
              QStringLiteral("新"));
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer old-key");
    EXPECT_EQ(model_of(requests[0]), "glm-4v");
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer new-key");
    EXPECT_EQ(model_of(requests[1]), "glm-4.5v");

    // The file keeps its members and its one-line format; the key is not in it.
    const QByteArray config = folder_.read(QStringLiteral("config.json"));
    EXPECT_EQ(config,
              QByteArray::fromStdString("{\"trigger_mode\": \"auto\", \"base_url\": \"" +
                                        service_.base_url() + "\", \"model\": \"glm-4.5v\"}"));
    EXPECT_FALSE(config.contains("new-key"));
}

TEST_F(SettingsWindowTest, EscClosesWithoutSaving) {
    field<QLineEdit>("key_edit")->setText(QStringLiteral("never-saved"));
    QTest::keyClick(field<QLineEdit>("key_edit"), Qt::Key_Escape);
    EXPECT_TRUE(wait_until([&] { return window_.isNull() || !window_->isVisible(); }));
    EXPECT_EQ(folder_.read(QStringLiteral("resources/key.json")), "{\"api_key\": \"old-key\"}");
}

// Enter on a focused button presses that button, not 保存.
TEST_F(SettingsWindowTest, EnterOnTheFocusedCloseButtonClosesWithoutSaving) {
    field<QLineEdit>("key_edit")->setText(QStringLiteral("never-saved"));
    auto* close_button = field<QPushButton>("close_button");
    window_->activateWindow();
    close_button->setFocus();
    ASSERT_TRUE(wait_until([&] { return close_button->hasFocus(); }));
    QTest::keyClick(close_button, Qt::Key_Return);
    EXPECT_TRUE(wait_until([&] { return window_.isNull() || !window_->isVisible(); }));
    EXPECT_EQ(folder_.read(QStringLiteral("resources/key.json")), "{\"api_key\": \"old-key\"}");
}

// The listener the program runs takes a hotkey recorded in the window at
// once: the new combination is reported, F2 no longer is.
TEST_F(SettingsWindowTest, AHotkeyRecordedInTheWindowReachesTheListenerAtOnce) {
    std::atomic<int> hotkeys{0};
    std::atomic<int> others{0};
    auto listener = make_key_listener();
    listener->set_hotkey(load_hotkey());
    ASSERT_TRUE(listener->start([&](Key key) { ++(key == Key::Hotkey ? hotkeys : others); }));
    set_hotkey_listener(listener.get());

    auto* hotkey = field<QLineEdit>("hotkey_edit");
    QTest::keyClick(hotkey, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(hotkey->text(), QStringLiteral("Ctrl+Shift+K"));
    captured_stdout([&] { save_with_enter(); });
    EXPECT_EQ(hotkey_text(load_hotkey()), QStringLiteral("Ctrl+Shift+K"));

    xdotool({QStringLiteral("key"), QStringLiteral("F2")});
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+k")});
    // F2, then Ctrl, Shift and K: four presses, one of them the hotkey.
    EXPECT_TRUE(wait_until([&] { return hotkeys + others >= 4; }));
    EXPECT_EQ(hotkeys.load(), 1);
    EXPECT_EQ(others.load(), 3);
    set_hotkey_listener(nullptr);
    listener->stop();
}

struct TestCase {
    const char* name;
    std::function<void(FakeService&)> prepare;
    bool unreachable;  // the address of a port nobody listens on
    ServiceTest expected;
    const char* said;  // part of what the window says
};
void PrintTo(const TestCase& c, std::ostream* out) { *out << c.name; }

class TestButton : public testing::TestWithParam<TestCase> {};

TEST_P(TestButton, SaysWhatTheServiceAnswered) {
    const TestCase& c = GetParam();
    FakeService service;
    c.prepare(service);
    std::string base_url = service.base_url();
    if (c.unreachable) {
        FakeService closed;
        base_url = closed.base_url();
    }  // stopped here: nothing listens on its port any more
    QString said;
    ServiceTest outcome = ServiceTest::works;
    const std::string output = captured_stdout(
        [&] { outcome = test_service("test-key", base_url, "glm-4v-flash", &said); });
    EXPECT_EQ(outcome, c.expected) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
    EXPECT_EQ(output.find("test-key"), std::string::npos) << output;
    if (!c.unreachable) {
        ASSERT_EQ(service.requests().size(), 1U);
        EXPECT_NE(service.requests()[0].body.find("glm-4v-flash"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestButton,
    testing::Values(
        TestCase{"works", [](FakeService& s) { s.push(Reply::answer("红色")); }, false,
                 ServiceTest::works, "glm-4v-flash"},
        TestCase{"streamed",
                 [](FakeService& s) {
                     s.push(Reply::streamed_answer({"红", "色"}));
                 },
                 false, ServiceTest::works, "测试成功"},
        TestCase{"key_refused", [](FakeService& s) { s.push(Reply::error(401, "1000")); }, false,
                 ServiceTest::key_refused, "API Key"},
        TestCase{"unknown_model", [](FakeService& s) { s.push(Reply::error(400, "1211")); }, false,
                 ServiceTest::unknown_model, "glm-4v-flash"},
        TestCase{"other", [](FakeService& s) { s.push(Reply::error(429, "1302")); }, false,
                 ServiceTest::refused_other, "请求过于频繁"},
        TestCase{"unreachable", [](FakeService&) {}, true, ServiceTest::unreachable, "无法连接"}),
    [](const auto& info) { return info.param.name; });

// The button itself: it runs the test off the UI thread with the values in
// the window, not the saved ones, and shows the outcome.
TEST_F(SettingsWindowTest, TheTestButtonUsesTheWindowsValues) {
    service_.push(Reply::error(401, "1000"));
    field<QLineEdit>("key_edit")->setText(QStringLiteral("typed-key"));
    field<QComboBox>("model_box")->setCurrentText(QStringLiteral("glm-4.6v"));
    auto* test_button = field<QPushButton>("test_button");
    captured_stdout([&] {
        test_button->click();
        EXPECT_TRUE(wait_until([&] { return test_button->isEnabled(); }));
    });
    EXPECT_TRUE(status().contains(QStringLiteral("拒绝了这个 API Key"))) << status().toStdString();
    ASSERT_EQ(service_.requests().size(), 1U);
    EXPECT_EQ(service_.requests()[0].headers.at("authorization"), "Bearer typed-key");
    EXPECT_EQ(model_of(service_.requests()[0]), "glm-4.6v");
    // Nothing was saved by testing.
    EXPECT_EQ(folder_.read(QStringLiteral("resources/key.json")), "{\"api_key\": \"old-key\"}");
}

}  // namespace
}  // namespace orvelle
