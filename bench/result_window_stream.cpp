// Opens the result window and streams a Markdown answer into it from a
// worker thread, the way an arriving answer comes in: for looking at the
// window mid-stream and finished, and for timing the UI thread.
//
//   result_window_stream FILE [EVENTS_PER_SECOND [CHARS_PER_EVENT [HOLD_SECONDS [QUESTION]]]]
//
// With QUESTION it is asked as a follow-up once the answer is whole (there is
// no client here, so the answer says the key is missing).
#include "base/diagnostics.h"
#include "windows/answer_stream.h"
#include "windows/result_window.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace orvelle;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s FILE [EVENTS_PER_SECOND [CHARS_PER_EVENT [HOLD_SECONDS]]]\n",
                     argv[0]);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return 2;
    const QString answer = QString::fromUtf8(file.readAll());
    const int rate = argc > 2 ? std::atoi(argv[2]) : 50;
    const int chunk = argc > 3 ? std::atoi(argv[3]) : 12;
    const int hold = argc > 4 ? std::atoi(argv[4]) : 5;
    const QString question = argc > 5 ? QString::fromLocal8Bit(argv[5]) : QString();

    const CancelFlag cancel = make_cancel_flag();
    QWidget* window = open_arriving_result_popup(cancel);
    UiAnswerSink sink(window, cancel);
    std::thread writer([&] {
        const auto pause = std::chrono::microseconds(1'000'000 / std::max(rate, 1));
        for (qsizetype at = 0; at < answer.size() && !sink.cancelled(); at += chunk) {
            sink.on_text(answer.mid(at, chunk));
            std::this_thread::sleep_for(pause);
        }
        log_line("streamed");
        QMetaObject::invokeMethod(&app, [window, answer, hold, question] {
            finish_arriving_result(window, answer);
            if (!question.isEmpty()) {
                window->findChild<QLineEdit*>(QStringLiteral("input_entry"))->setText(question);
                window->findChild<QPushButton*>(QStringLiteral("send_button"))->click();
            }
            QTimer::singleShot(hold * 1000, qApp, &QCoreApplication::quit);
        });
    });
    const int status = app.exec();
    writer.join();
    return status;
}
