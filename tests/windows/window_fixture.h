#pragma once

// Shared ground for the window tests: a temporary resource folder and the
// process-wide client pointed at a loopback fake service (or no client at
// all).

#include "fake_service/fake_service.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"
#include "support/widget_finder.h"

#include <gtest/gtest.h>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace orvelle {
class PromptFrame;
class TranscriptView;
}  // namespace orvelle

namespace orvelle::test {

class WindowTest : public testing::Test {
protected:
    void SetUp() override;
    // Closes every window left open, waits for the workers still in flight
    // and drops the client, so no test leaks into the next.
    void TearDown() override;

    // Points the process-wide client at a fresh fake service.
    FakeService& use_fake_service();
    // Leaves the process as it is when no key was found at start-up.
    void use_no_client();

    void write_prompts(const QStringList& prompts) const;
    QByteArray prompt_file() const;

    TempResourceFolder folder_;
    std::unique_ptr<FakeService> service_;
};

// The prompt choices of a prompt-choice window.
PromptFrame* frame_of(QWidget* prompt_window);
// The transcript of a result window.
TranscriptView* view_of(QWidget* result_window);

// A result window's transcript as it is copied (without the copy's final
// line feed).
QString transcript_of(QWidget* result_window);

// Activates a window, as a click on it would, and waits until it is active.
bool activate(QWidget* window);

// Types `text` into `widget` key by key, Chinese included (QTest::keyClicks
// only knows ASCII).
void type_text(QWidget* widget, const QString& text);

// The option captions of a prompt-choice window, in order, and which of them
// show as chosen.
QStringList option_captions(QWidget* prompt_window);
QList<bool> option_checks(QWidget* prompt_window);

// The clipboard read by xclip while this process keeps serving it (a blocking
// read would wait on ourselves when we own the clipboard).
QString read_clipboard_while_serving();

// A small picture with four coloured quarters, so scaling mistakes show.
QImage quarters_image(int width, int height);

}  // namespace orvelle::test
