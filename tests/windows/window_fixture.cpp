/*
 * Implements the window-test fixture and its free helpers. SetUp drops any client;
 * use_fake_service starts a loopback fake service, writes its config into the temporary folder and
 * builds a client with a key. TearDown waits for workers, joins them, flushes posted events,
 * closes the visible top-level windows, and only then resets the client, the service and the last
 * image. The helpers find widgets inside prompt and result windows, type text key by key, read the
 * clipboard through an xclip child process and paint a four-colour test image.
 */
#include "windows/window_fixture.h"

#include "base/workers.h"
#include "process/process_state.h"
#include "support/wait_until.h"
#include "vision/vision_client.h"
#include "windows/prompt_frame.h"
#include "windows/transcript_view.h"

#include <QApplication>
#include <QPainter>
#include <QProcess>
#include <QTest>

#include <stdexcept>

namespace orvelle::test {

void WindowTest::SetUp() { client.reset(); }

void WindowTest::TearDown() {
    // A request still running after 20s is reported as a failure, but teardown carries on and
    // joins the workers anyway.
    EXPECT_TRUE(wait_until([] { return workers_in_flight() == 0; }, 20s))
        << "a request never ended";
    join_workers();
    // Answers the last workers posted may still open windows: let them run,
    // then close everything, deferred deletes included.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) window->close();
    }
    // Windows closed above are destroyed here, before the client and service are reset.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    client.reset();
    service_.reset();
    reset_last_image();
}

FakeService& WindowTest::use_fake_service() {
    service_ = std::make_unique<FakeService>();
    folder_.write(QStringLiteral("config.json"), service_->config_json("auto"));
    client = make_vision_client("test-key");
    return *service_;
}

void WindowTest::use_no_client() { client.reset(); }

void WindowTest::write_prompts(const QStringList& prompts) const {
    QByteArray content;
    // Every prompt, the last included, ends with a line feed: {"a", "b"} gives "a\nb\n".
    for (const QString& prompt : prompts) content += prompt.toUtf8() + '\n';
    folder_.write(QStringLiteral("prompts.txt"), content);
}

QByteArray WindowTest::prompt_file() const { return folder_.read(QStringLiteral("prompts.txt")); }

PromptFrame* frame_of(QWidget* prompt_window) { return find_widget<PromptFrame>(prompt_window); }

TranscriptView* view_of(QWidget* result_window) {
    return find_widget<TranscriptView>(result_window, QStringLiteral("text_widget"));
}

QString transcript_of(QWidget* result_window) { return view_of(result_window)->plain_text(); }

bool activate(QWidget* window) {
    window->activateWindow();
    // Not isActiveWindow(): that also holds while a child dialog is active.
    return wait_until([window] { return QApplication::activeWindow() == window; });
}

void type_text(QWidget* widget, const QString& text) {
    for (const QChar character : text) {
        // Key_unknown with the character as the event text, so non-ASCII characters arrive as
        // typed text rather than as a key code.
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(character),
                            Qt::NoModifier);
    }
}

QStringList option_captions(QWidget* prompt_window) {
    QStringList captions;
    for (PromptOption* option : frame_of(prompt_window)->options()) {
        captions.append(option->text());
    }
    return captions;
}

QList<bool> option_checks(QWidget* prompt_window) {
    QList<bool> checks;
    for (PromptOption* option : frame_of(prompt_window)->options()) {
        checks.append(option->isChecked());
    }
    return checks;
}

QString read_clipboard_while_serving() {
    QProcess xclip;
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                 QStringLiteral("-t"), QStringLiteral("UTF8_STRING")});
    // An xclip still running after 10s is killed and reaped, and the call throws instead of
    // returning partial output.
    if (!wait_until([&] { return xclip.state() == QProcess::NotRunning; }, 10s)) {
        xclip.kill();
        xclip.waitForFinished();
        throw std::runtime_error("xclip -o did not finish");
    }
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

QImage quarters_image(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::red);
    // Right and bottom quarters take the remainder, so odd sizes leave no gap: for width 41 the
    // left part is 20 px and the right 21 px from x = 20.
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, Qt::green);
    painter.fillRect(0, height / 2, width / 2, height - height / 2, Qt::blue);
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, Qt::yellow);
    return image;
}

}  // namespace orvelle::test
