// The settings window on a real display: values typed into it reach the very
// next request as the fake service sees it, a request in flight finishes with
// the old ones, a hotkey recorded in it reaches the running key listener,
// the history's settings reach the running history keeper, and its "测试"
// button tells the service's answers apart.
#include "windows/settings_window.h"
#include "app/settings_apply.h"
#include "fake_service/fake_service.h"
#include "history/history_keeper.h"
#include "history_fixture.h"
#include "image/image_limits.h"
#include "platform/key_listener.h"
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"
#include "support/widget_finder.h"
#include "support/x11_tools.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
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
        history.reset();
        set_hotkey_listener(nullptr);
    }

    // The fixture's "config.json" in the one-line form, with `tail` (members
    // after ", ") before its closing brace.
    std::string config_with(const std::string& tail) {
        return "{\"trigger_mode\": \"auto\", \"base_url\": \"" + service_.base_url() +
               "\", \"model\": \"glm-4v\"" + tail + "}";
    }
    // Writes "config.json" and opens the window afresh on it.
    void reopen_with(const std::string& config) {
        delete window_.data();
        folder_.write(QStringLiteral("config.json"), QByteArray::fromStdString(config));
        window_ = show_settings_window();
        ASSERT_TRUE(window_ != nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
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

struct HistoryFieldsCase {
    const char* name;
    const char* members;  // what follows the fixture's members in "config.json"
    bool history;
    bool images;
    int limit_mb;
};
void PrintTo(const HistoryFieldsCase& c, std::ostream* out) { *out << c.name; }

class HistoryFields : public SettingsWindowTest,
                      public testing::WithParamInterface<HistoryFieldsCase> {};

// The fields show "config.json"; saving without touching them leaves its
// members exactly as they were, even a limit the field cannot show.
TEST_P(HistoryFields, ShowTheFileAndSavingUnchangedKeepsIt) {
    const HistoryFieldsCase& c = GetParam();
    const std::string config = config_with(c.members);
    reopen_with(config);
    auto* history_box = field<QCheckBox>("history_box");
    auto* images_box = field<QCheckBox>("history_images_box");
    auto* limit_box = field<QSpinBox>("history_limit_box");
    EXPECT_EQ(history_box->isChecked(), c.history);
    EXPECT_EQ(images_box->isChecked(), c.images);
    EXPECT_EQ(limit_box->value(), c.limit_mb);
    EXPECT_EQ(images_box->isEnabled(), c.history);
    EXPECT_EQ(limit_box->isEnabled(), c.history);

    captured_stdout([&] { save_with_enter(); });
    EXPECT_TRUE(status().contains(QStringLiteral("设置已保存"))) << status().toStdString();
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")).toStdString(), config);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryFields,
    testing::Values(
        HistoryFieldsCase{"none", "", true, true, 1024},
        HistoryFieldsCase{"all_three",
                          R"(, "history": false, "history_images": false, "history_limit_mb": 300)",
                          false, false, 300},
        HistoryFieldsCase{"defaults_written",
                          R"(, "history": true, "history_images": true, "history_limit_mb": 1024)",
                          true, true, 1024},
        HistoryFieldsCase{"text_only", R"(, "history_images": false)", true, false, 1024},
        HistoryFieldsCase{"fraction", R"(, "history_limit_mb": 1.5)", true, true, 2},
        HistoryFieldsCase{"beyond_the_field", R"(, "history_limit_mb": 204800)", true, true,
                          102400},
        HistoryFieldsCase{"unusable", R"(, "history": "no", "history_limit_mb": -5)", true, true,
                          1024}),
    [](const auto& info) { return info.param.name; });

// Saved by keyboard, as a user without a mouse would: the members are
// written in order, and the running keeper obeys them at once.
TEST_F(SettingsWindowTest, HistoryOffAndTextOnlyReachTheRunningKeeper) {
    const QString path = folder_.file_path(kHistoryFile);
    history = std::make_unique<HistoryKeeper>(path);
    auto* history_box = field<QCheckBox>("history_box");
    auto* images_box = field<QCheckBox>("history_images_box");
    window_->activateWindow();
    history_box->setFocus();
    ASSERT_TRUE(wait_until([&] { return history_box->hasFocus(); }));
    QTest::keyClick(history_box, Qt::Key_Space);
    EXPECT_FALSE(history_box->isChecked());
    EXPECT_FALSE(images_box->isEnabled());
    captured_stdout([&] { save_with_enter(); });
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")).toStdString(),
              config_with(R"(, "history": false)"));
    history->record(sample_analysis(QStringLiteral("关闭之后的分析")));
    history->wait_idle();
    EXPECT_EQ(HistoryStore(path).count(), 0);

    // On again, text only: the next entry has no image and no thumbnail.
    QTest::keyClick(history_box, Qt::Key_Space);
    ASSERT_TRUE(images_box->isEnabled());
    QTest::keyClick(history_box, Qt::Key_Tab);
    ASSERT_TRUE(wait_until([&] { return images_box->hasFocus(); }));
    QTest::keyClick(images_box, Qt::Key_Space);
    EXPECT_FALSE(images_box->isChecked());
    captured_stdout([&] { save_with_enter(); });
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")).toStdString(),
              config_with(R"(, "history": true, "history_images": false)"));
    const SharedEntryHandle handle = history->record(sample_analysis(QStringLiteral("只有文字")));
    history->wait_idle();
    std::vector<HistoryRow> rows = HistoryStore(path).find({}, 10);
    ASSERT_EQ(rows.size(), 1U);
    std::optional<HistoryEntry> kept = HistoryStore(path).load(rows[0].id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->transcript, QStringLiteral("只有文字"));
    EXPECT_TRUE(kept->png.isEmpty());
    EXPECT_TRUE(kept->thumbnail.isEmpty());

    // Off once more: a follow-up of that entry is not written either.
    history_box->setFocus();
    QTest::keyClick(history_box, Qt::Key_Space);
    captured_stdout([&] { save_with_enter(); });
    history->record_follow_up(handle, QStringLiteral("只有文字\nUser: 还有吗？\n\nAI: 没有。\n"),
                              {{QStringLiteral("system"), QStringLiteral("只有文字")},
                               {QStringLiteral("user"), QStringLiteral("还有吗？")},
                               {QStringLiteral("assistant"), QStringLiteral("没有。")}},
                              Ending::whole);
    history->wait_idle();
    kept = HistoryStore(path).load(rows[0].id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->transcript, QStringLiteral("只有文字"));
    EXPECT_EQ(kept->follow_ups(), 0);
}

// A lower limit deletes the oldest entries, on the keeper's thread: with the
// file locked by another program the save still returns at once, and the
// entries go once the lock is gone.
TEST_F(SettingsWindowTest, ALowerLimitTrimsTheOldestOnTheHistoryThread) {
    const QString path = folder_.file_path(kHistoryFile);
    {
        HistoryStore store(path);
        for (int i = 1; i <= 5; ++i) {
            HistoryEntry entry =
                sample_entry(QStringLiteral("第 %1 个").arg(i), QStringLiteral("回答 %1").arg(i),
                             1'765'000'000'000 + i * 60'000, 700 * 1024);
            ASSERT_EQ(store.add(entry, HistorySettings::kDefaultCapBytes), StoreStatus::ok);
        }
    }
    history = std::make_unique<HistoryKeeper>(path, /*retry_ms=*/100);
    const RawDatabase other = open_raw(path);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    captured_stdout([&] {
        auto* limit_box = field<QSpinBox>("history_limit_box");
        limit_box->selectAll();
        QTest::keyClicks(limit_box, QStringLiteral("2"));
        EXPECT_EQ(limit_box->value(), 2);
        save_with_enter();
        EXPECT_TRUE(status().contains(QStringLiteral("设置已保存"))) << status().toStdString();
        EXPECT_EQ(query_text(other.get(), "SELECT count(*) FROM entries"), "5");
        ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        history->wait_idle();
    });
    EXPECT_EQ(folder_.read(QStringLiteral("config.json")).toStdString(),
              config_with(R"(, "history_limit_mb": 2)"));

    // Two of 700 kB and their texts fit within 2 MB, three do not.
    HistoryStore store(path);
    const std::vector<HistoryRow> rows = store.find({}, 10);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].prompt, QStringLiteral("第 5 个"));
    EXPECT_EQ(rows[1].prompt, QStringLiteral("第 4 个"));
    EXPECT_LE(store.stored_bytes(), 2 * 1024 * 1024);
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
