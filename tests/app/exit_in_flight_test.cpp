// The whole program run in this process, on Qt's offscreen platform, ended
// while an analysis is still waiting for the service: the exit comes from
// another thread, the loop ends, the worker's request is waited for and its
// answer is dropped. In-process, so that the sanitizers see the worker, the
// posts back to the UI thread and the shutdown together.
//
// The program makes its own application object, so this test has its own
// main() and drives the program from inside its loop.
#include "app/application.h"
#include "base/workers.h"
#include "fake_service/fake_service.h"
#include "process/process_state.h"
#include "support/temp_resource_folder.h"
#include "support/widget_finder.h"
#include "support/x11_tools.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <set>
#include <string>
#include <thread>

namespace orvelle {
namespace {

using namespace test;

int program_argc = 0;
char** program_argv = nullptr;

constexpr int kAnswerDelayMs = 1500;

// Plays the user's part inside the program's loop: copies a screenshot,
// starts the analysis once the prompt window shows, and asks for the exit
// from another thread once the service has the request. Records the titles
// of the windows it sees open.
class User final : public QObject {
public:
    explicit User(const FakeService& service) : service_(service) {}

    ~User() override {
        if (exit_thread_.joinable()) {
            exit_thread_.join();
        }
    }

    void begin() {
        QImage screenshot(640, 360, QImage::Format_RGB32);
        screenshot.fill(QColor(30, 120, 200));
        auto* copied = new QMimeData;
        copied->setData(QStringLiteral("image/png"), png_bytes(screenshot));
        QGuiApplication::clipboard()->setMimeData(copied);

        clock_.start();
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this] { step(); });
        poll->start(20);
    }

    std::set<std::string> shown_titles;
    bool analysis_started = false;
    bool exit_asked = false;
    int workers_when_exit_asked = -1;
    bool gave_up = false;

private:
    void step() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible()) {
                shown_titles.insert(window->windowTitle().toStdString());
            }
        }
        if (clock_.elapsed() > 30000) {
            // Something never happened; end the program so the test can say what.
            gave_up = true;
            QCoreApplication::exit(3);
            return;
        }
        if (!analysis_started) {
            if (QWidget* window = open_window(QStringLiteral("prompt_choice_window"))) {
                if (auto* analyze = window->findChild<QPushButton*>("analyze_button")) {
                    analyze->click();
                    analysis_started = true;
                }
            }
            return;
        }
        if (!exit_asked && !service_.requests().empty()) {
            exit_asked = true;
            workers_when_exit_asked = workers_in_flight();
            exit_thread_ = std::thread([] { handle_exit(nullptr); });
        }
    }

    const FakeService& service_;
    QElapsedTimer clock_;
    std::thread exit_thread_;
};

User* user = nullptr;

TEST(ExitDuringAnAnalysis, WaitsForTheRequestAndDropsItsAnswer) {
    FakeService service;
    service.set_default(Reply::answer("an answer that comes too late").after_ms(kAnswerDelayMs));
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    folder.write(QStringLiteral("config.json"), service.config_json("auto"));

    User driver(service);
    user = &driver;
    // Runs inside the application object's constructor; the user starts once
    // the loop runs.
    qAddPreRoutine([] { QTimer::singleShot(0, user, [] { user->begin(); }); });
    const int status = run_application(program_argc, program_argv);
    user = nullptr;

    ASSERT_FALSE(driver.gave_up) << "analysis started: " << driver.analysis_started
                                 << ", exit asked: " << driver.exit_asked;
    EXPECT_EQ(status, 0);
    // The analysis, and the connection the prompt window opened, which
    // carries its request.
    EXPECT_EQ(driver.workers_when_exit_asked, 2);
    // The program returned only after the request in flight had ended...
    EXPECT_EQ(workers_in_flight(), 0);
    EXPECT_EQ(service.requests().size(), 1u);
    // ...and its answer never reached a window.
    EXPECT_EQ(driver.shown_titles.count("分析中"), 1u);
    EXPECT_EQ(driver.shown_titles.count("AI图片识别结果"), 0u);
}

}  // namespace
}  // namespace orvelle

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::testing::InitGoogleTest(&argc, argv);
    orvelle::program_argc = argc;
    orvelle::program_argv = argv;
    const int status = RUN_ALL_TESTS();
    curl_global_cleanup();
    return status;
}
