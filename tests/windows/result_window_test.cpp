// The result window: its transcript, the placeholder of the entry, follow-up
// questions against a loopback fake service, the limit of two, copying, and
// answers that arrive after the window is gone.
#include "windows/result_window.h"
#include "base/workers.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "vision/vision_client.h"
#include "windows/transcript_view.h"
#include "windows/vision_request.h"
#include "windows/window_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace orvelle {
namespace {

using namespace test;

// Drives the result popup through the WindowTest fixture: display_result_popup opens it, helpers
// find its children by object name, and questions typed into the entry are answered by a loopback
// fake service, whose queued replies go out in order, or by no client at all. Follow-ups are
// checked three ways that must agree: the transcript text, the clipboard copy and the JSON
// messages the service received. The last test checks ask_vision alone, the function that turns
// each outcome of a request into the text a window shows. kResult holds a line break that both the
// view and the copy must keep.
const QString kResult = QStringLiteral("图中是一只猫。\nIt sits on a mat.");

// Adds window-level helpers to WindowTest; every test here opens its own popup with them and
// relies on the window's object names staying as written.
class ResultWindow : public WindowTest {
protected:
    // Opens the window and makes it the active one, as a click on it would.
    QWidget* open_active(const QString& result = kResult) {
        QWidget* window = display_result_popup(result);
        // EXPECT rather than ASSERT because ASSERT only works in functions returning void; a
        // window that never shows or activates fails the test but is still returned.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        EXPECT_TRUE(activate(window));
        return window;
    }

    static QLineEdit* entry(QWidget* window) {
        // Looked up by object name on each call instead of being stored, so no test keeps a
        // pointer into a window it has since closed.
        return find_widget<QLineEdit>(window, QStringLiteral("input_entry"));
    }

    // Types a question into the entry and presses Enter.
    static void ask(QWidget* window, const QString& question) {
        QLineEdit* input = entry(window);
        // Focus comes first so the typed keys land in the entry; a focused entry shows no
        // placeholder, so typing starts from a truly empty field.
        input->setFocus();
        type_text(input, question);
        // Return on the entry is what sends; the answer comes later, so callers wait on the
        // transcript instead of reading it straight away.
        QTest::keyClick(input, Qt::Key_Return);
    }

    static bool wait_for_text(QWidget* window, const QString& expected) {
        // The comparison is exact, so every User: and AI: label, blank line and trailing line feed
        // counts; it returns false once wait_until gives up.
        return wait_until([&] { return transcript_of(window) == expected; });
    }
};

TEST_F(ResultWindow, OpensQuietlyWithTheResultAndThePlaceholder) {
    QWidget* window = nullptr;
    // Opening writes exactly one stdout line: the prefix, the result unchanged with its own line
    // break, and a final line feed.
    EXPECT_EQ(captured_stdout([&] { window = display_result_popup(kResult); }),
              "Displaying Result: " + kResult.toStdString() + "\n");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    EXPECT_EQ(window->windowTitle(), QStringLiteral("AI图片识别结果"));
    // The popup opens at a fixed 400 by 630 and is not kept above other windows.
    EXPECT_EQ(window->size(), QSize(400, 630));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Opening must not take activation or focus from whatever the user is doing; a focus widget
    // elsewhere or none at all both pass.
    EXPECT_NE(QApplication::activeWindow(), window);
    const QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == nullptr || !window->isAncestorOf(focus)) << "nothing may have the focus";

    EXPECT_EQ(transcript_of(window), kResult);
    // transcript_of is the stored text and toPlainText what the view displays; for a plain result
    // both equal kResult.
    EXPECT_EQ(view_of(window)->toPlainText(), kResult) << "shown with its line break";
    EXPECT_TRUE(view_of(window)->isReadOnly());
    // The hint is shown, not typed: the entry's text is empty.
    EXPECT_EQ(entry(window)->text(), QString());
    EXPECT_EQ(entry(window)->placeholderText(), kEntryPlaceholder);

    EXPECT_EQ(button(window, "send_button")->text(), QStringLiteral("发送"));
    EXPECT_EQ(button(window, "copy_button")->text(), QStringLiteral("复制结果"));
    EXPECT_EQ(button(window, "close_button")->text(), QStringLiteral("关闭(Esc)"));
    // Copy left of Close, both above the entry row; the transcript on top.
    EXPECT_LT(button(window, "copy_button")->x(), button(window, "close_button")->x());
    EXPECT_LT(button(window, "close_button")->y(), entry(window)->y());
    EXPECT_LT(view_of(window)->y(), button(window, "copy_button")->y());
}

TEST_F(ResultWindow, AnAnswerDrivesNoTerminalThroughItsLine) {
    // A new terminal title (OSC ended by BEL), a cleared screen and a red
    // colour (CSI): escaped in the line, shown as they came in the window.
    const QString answer =
        QStringLiteral("\x1b]0;pwned\x07图中是\x1b[2J\x1b[H一只猫。\n\x1b[31mred\x1b[0m\tend");
    QWidget* window = nullptr;
    // The stdout line writes ESC and BEL as the visible characters \x1b and \x07, so no control
    // sequence reaches a terminal, while line feed and tab pass as they are; the transcript keeps
    // the raw characters.
    EXPECT_EQ(captured_stdout([&] { window = display_result_popup(answer); }),
              "Displaying Result: \\x1b]0;pwned\\x07图中是\\x1b[2J\\x1b[H一只猫。\n"
              "\\x1b[31mred\\x1b[0m\tend\n");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(transcript_of(window), answer);
}

// Focusing the empty entry hides the hint; moving focus elsewhere while it is still empty brings
// kEntryPlaceholder back, and typed text survives the focus change.
TEST_F(ResultWindow, ThePlaceholderGoesOnFocusAndComesBackWhenLeftEmpty) {
    QWidget* window = open_active();
    QLineEdit* input = entry(window);

    input->setFocus();
    ASSERT_TRUE(wait_until([&] { return input->hasFocus(); }));
    EXPECT_EQ(input->text(), QString());
    EXPECT_EQ(input->placeholderText(), QString()) << "the hint stays while typing";

    button(window, "send_button")->setFocus();  // focus out, still empty
    EXPECT_EQ(input->text(), QString());
    EXPECT_EQ(input->placeholderText(), kEntryPlaceholder);

    input->setFocus();
    type_text(input, QStringLiteral("问"));
    button(window, "send_button")->setFocus();  // focus out with text: kept
    EXPECT_EQ(input->text(), QStringLiteral("问"));
}

// Enter and Send with nothing to send do nothing, placeholder or not.
struct NothingToSend {
    // Printed as the case's name and used as the test's suffix, so it must stay a valid
    // identifier.
    const char* name;
    bool focus_entry;  // focused: empty; unfocused: the placeholder
    // true clicks Send with the mouse; false presses Return on the window itself, not on the
    // entry.
    bool by_button;
};

// Lets GoogleTest print a failing case by its name instead of its raw bytes.
void PrintTo(const NothingToSend& c, std::ostream* out) { *out << c.name; }

class SendsNothing : public ResultWindow, public testing::WithParamInterface<NothingToSend> {};

TEST_P(SendsNothing, WhenTheEntryIsEmptyOrShowsThePlaceholder) {
    // Without a client a real send still fills the transcript with kNoKeyText, as the limit test
    // shows, so an unchanged transcript proves nothing was sent.
    use_no_client();
    const NothingToSend& c = GetParam();
    QWidget* window = open_active();
    if (c.focus_entry) entry(window)->setFocus();
    if (c.by_button) {
        QTest::mouseClick(button(window, "send_button"), Qt::LeftButton);
    } else {
        QTest::keyClick(window, Qt::Key_Return);
    }
    // Checked before posted events run, while a worker started by the send would still be counted.
    EXPECT_EQ(workers_in_flight(), 0);
    // Delivers anything already posted, so a queued answer would reach the transcript before it is
    // compared.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(transcript_of(window), kResult);
    // An empty send must not count against the follow-up limit, so no limit box appears either.
    EXPECT_TRUE(open_windows(QStringLiteral("ask_limit_box")).isEmpty());
}

// Two entry states times two triggers gives four cases, each named after its param.name.
INSTANTIATE_TEST_SUITE_P(Cases, SendsNothing,
                         testing::Values(NothingToSend{"PlaceholderEnter", false, false},
                                         NothingToSend{"PlaceholderSend", false, true},
                                         NothingToSend{"EmptyEnter", true, false},
                                         NothingToSend{"EmptySend", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ResultWindow, FollowUpsCarryTheConversationAndTheTranscriptAndCopyMatch) {
    FakeService& service = use_fake_service();
    // Replies are served in the order pushed, one per request: the first question gets the first
    // answer.
    service.push(Reply::answer("是橘猫。"));
    service.push(Reply::answer("大约三岁。"));
    QWidget* window = open_active(QStringLiteral("一只猫"));

    QTest::mouseClick(button(window, "copy_button"), Qt::LeftButton);
    // Before any question the copy is the result with one line feed added.
    EXPECT_TRUE(wait_until([] { return read_clipboard_while_serving() == "一只猫\n"; }))
        << "copied right after opening: the result and one line feed";

    ask(window, QStringLiteral("什么颜色？"));
    EXPECT_EQ(entry(window)->text(), QString()) << "the entry empties at once";
    // Each exchange appends a line break, "User: ", the question and a line break, then another
    // line break, "AI: ", the answer and a line break, so a blank line separates question and
    // answer.
    const QString after_first = QStringLiteral("一只猫\nUser: 什么颜色？\n\nAI: 是橘猫。\n");
    ASSERT_TRUE(wait_for_text(window, after_first)) << transcript_of(window).toStdString();

    QTest::mouseClick(button(window, "copy_button"), Qt::LeftButton);
    // The copy appends one line feed to the transcript; after an exchange the transcript already
    // ends in one, so the copy ends in two.
    EXPECT_TRUE(wait_until([&] { return read_clipboard_while_serving() == after_first + "\n"; }))
        << "the copy ends with two line feeds";

    ask(window, QStringLiteral("几岁？"));
    ASSERT_TRUE(
        wait_for_text(window, after_first + QStringLiteral("\nUser: 几岁？\n\nAI: 大约三岁。\n")));
    QScrollBar* bar = view_of(window)->verticalScrollBar();
    // After the second answer the view is scrolled to its end.
    EXPECT_EQ(bar->value(), bar->maximum()) << "the transcript scrolls to its end";

    // Text only: the first result as a system message, then the exchange.
    ASSERT_TRUE(service.wait_for_requests(2));
    const auto messages = [&](int index) {
        return nlohmann::json::parse(service.requests().at(index).body).at("messages");
    };
    // The first request sends the first result as a system message, then the question; no image is
    // part of it.
    EXPECT_EQ(messages(0), nlohmann::json::parse(R"([
        {"role": "system", "content": "一只猫"},
        {"role": "user", "content": "什么颜色？"}])"));
    // The second request repeats the history and adds the first answer as an assistant message:
    // four messages in all.
    EXPECT_EQ(messages(1), nlohmann::json::parse(R"([
        {"role": "system", "content": "一只猫"},
        {"role": "user", "content": "什么颜色？"},
        {"role": "assistant", "content": "是橘猫。"},
        {"role": "user", "content": "几岁？"}])"));
}

// While an answer arrives no other question goes out: Send is disabled and
// Enter leaves the next question in the entry; once the answer is whole the
// question goes, with that answer in its history.
TEST_F(ResultWindow, TheNextQuestionWaitsUntilTheAnswerIsWhole) {
    FakeService& service = use_fake_service();
    // The 800 ms delay keeps the first answer pending while the second question is typed.
    service.push(Reply::answer("慢的答案").after_ms(800));
    service.push(Reply::answer("第二个答案"));
    QWidget* window = open_active(QStringLiteral("结果"));
    ask(window, QStringLiteral("第一问"));
    ASSERT_TRUE(service.wait_for_requests(1));
    // Send is disabled as soon as the first request is out.
    EXPECT_FALSE(button(window, "send_button")->isEnabled());
    ask(window, QStringLiteral("第二问"));
    // Enter while an answer is pending neither sends nor empties the entry.
    EXPECT_EQ(entry(window)->text(), QStringLiteral("第二问")) << "kept for later";

    const QString after_first = QStringLiteral("结果\nUser: 第一问\n\nAI: 慢的答案\n");
    ASSERT_TRUE(wait_for_text(window, after_first)) << transcript_of(window).toStdString();
    // Still one request after the answer: the second question was not queued behind the first.
    EXPECT_EQ(service.requests().size(), 1u) << "nothing went out while the answer arrived";
    EXPECT_TRUE(button(window, "send_button")->isEnabled());

    // Return on the entry now sends the kept question, whose request carries the first exchange.
    QTest::keyClick(entry(window), Qt::Key_Return);
    EXPECT_TRUE(
        wait_for_text(window, after_first + QStringLiteral("\nUser: 第二问\n\nAI: 第二个答案\n")))
        << transcript_of(window).toStdString();
    ASSERT_TRUE(service.wait_for_requests(2));
    const auto second = nlohmann::json::parse(service.requests().at(1).body).at("messages");
    // Four messages: the system result, the first question, the first answer and the second
    // question.
    EXPECT_EQ(second.size(), 4u) << "the second question carries the first answer";
}

TEST_F(ResultWindow, AThirdQuestionShowsTheLimitBoxAndSendsNothing) {
    // With no client each question is answered at once with kNoKeyText, yet still counts toward
    // the limit of two.
    use_no_client();
    QWidget* window = open_active(QStringLiteral("结果"));
    ask(window, QStringLiteral("一"));
    const QString after_one = QStringLiteral("结果\nUser: 一\n\nAI: ") + kNoKeyText + "\n";
    ASSERT_TRUE(wait_for_text(window, after_one)) << transcript_of(window).toStdString();
    // Enter anywhere in the window sends, also from the transcript.
    entry(window)->setText(QStringLiteral("二"));
    // The question is set directly and Return goes to the read-only transcript view, which still
    // sends what the entry holds.
    view_of(window)->setFocus();
    QTest::keyClick(view_of(window), Qt::Key_Return);
    const QString after_two = after_one + QStringLiteral("\nUser: 二\n\nAI: ") + kNoKeyText + "\n";
    ASSERT_TRUE(wait_for_text(window, after_two)) << transcript_of(window).toStdString();

    // A third question, then Enter on an empty entry: both only show the box.
    for (const QString& third : {QStringLiteral("三"), QString()}) {
        SCOPED_TRACE(third.toStdString());
        // The previous pass's box took activation, so the window is made active again before
        // typing.
        ASSERT_TRUE(activate(window));
        // Cleared so the empty-string pass really presses Return on an empty entry.
        entry(window)->clear();
        ask(window, third);
        // Found by object name; a null result means the box never opened.
        QWidget* box = wait_for_window(QStringLiteral("ask_limit_box"));
        ASSERT_NE(box, nullptr);
        auto* message = qobject_cast<QMessageBox*>(box);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->windowTitle(), QStringLiteral("提示"));
        EXPECT_EQ(message->text(), QStringLiteral("每次分析最多只能追问两次"));
        EXPECT_EQ(message->icon(), QMessageBox::Information);
        ASSERT_NE(message->button(QMessageBox::Ok), nullptr);
        EXPECT_EQ(message->button(QMessageBox::Ok)->text(), QStringLiteral("确定"))
            << "Qt's own texts are Chinese like the window's";
        // The box takes the focus, so an empty entry shows its placeholder again.
        EXPECT_TRUE(wait_until([&] {
            return entry(window)->text() == third &&
                   (!third.isEmpty() || entry(window)->placeholderText() == kEntryPlaceholder);
        })) << "the entry keeps its text: "
            << entry(window)->text().toStdString();
        // The second question's worker may still be returning after posting
        // its answer; nothing new may start.
        EXPECT_TRUE(wait_until([] { return workers_in_flight() == 0; }));
        // Accepting closes the box; the loop waits until no ask_limit_box remains, so the next
        // pass cannot find this one.
        message->accept();
        ASSERT_TRUE(
            wait_until([] { return open_windows(QStringLiteral("ask_limit_box")).isEmpty(); }));
    }
    // Neither the third question nor the empty Enter reached the transcript.
    EXPECT_EQ(transcript_of(window), after_two);
}

TEST_F(ResultWindow, AFailedFollowUpShowsItsTextAsTheAnswer) {
    FakeService& service = use_fake_service();
    // An error reply becomes kRefusalText in the answer's place, with the same AI: label and
    // trailing line feed as a normal answer.
    service.push(Reply::error(400, "1301", "contentFilter"));
    QWidget* window = open_active(QStringLiteral("结果"));
    ask(window, QStringLiteral("问"));
    EXPECT_TRUE(wait_for_text(
        window, QStringLiteral("结果\nUser: 问\n\nAI: ") + kRefusalText + QStringLiteral("\n")))
        << transcript_of(window).toStdString();
}

TEST_F(ResultWindow, AnAnswerForAClosedWindowIsDropped) {
    FakeService& service = use_fake_service();
    // The 300 ms delay keeps the request pending while the window closes.
    service.push(Reply::answer("没人看的答案").after_ms(300));
    // QPointer becomes null when the window is deleted, which is how the test tells that it closed
    // for good.
    QPointer<QWidget> window = open_active(QStringLiteral("结果"));
    ask(window, QStringLiteral("问"));
    ASSERT_TRUE(service.wait_for_requests(1));
    // stderr is captured across closing and the late delivery: an answer for a deleted window must
    // produce no warning.
    const std::string errors = captured_stderr([&] {
        QTest::keyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(wait_until([&] { return window.isNull(); })) << "Escape closes the window";
        ASSERT_TRUE(wait_until([] { return workers_in_flight() == 0; }));
        // The worker has finished, so its answer is already posted; these calls deliver it inside
        // the capture.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    });
    EXPECT_EQ(errors, "");
    // The late answer opens no new result window.
    EXPECT_TRUE(open_windows(QStringLiteral("result_window")).isEmpty());
}

TEST_F(ResultWindow, CloseButtonAndEscapeCloseTheWindow) {
    // A fresh window each pass, closed once by Close and once by Escape.
    for (const bool by_escape : {false, true}) {
        SCOPED_TRACE(by_escape ? "Escape" : "button");
        QPointer<QWidget> window = open_active();
        if (by_escape) {
            entry(window)->setFocus();
            // Escape is sent to the focused entry, so the entry must pass it on to the window
            // rather than keep it.
            QTest::keyClick(entry(window), Qt::Key_Escape);
        } else {
            QTest::mouseClick(button(window, "close_button"), Qt::LeftButton);
        }
        // Null means deleted, not just hidden.
        EXPECT_TRUE(wait_until([&] { return window.isNull(); }));
    }
}

// The text the windows show whatever becomes of a request.
TEST(AskVision, EveryOutcomeIsATextToShow) {
    // The callables ignore the client they are given, so no request is made; the client only needs
    // to be non-null.
    const auto vision = make_vision_client("test-key");
    const auto answer = [](const VisionClient&) { return QStringLiteral("答案"); };
    EXPECT_EQ(ask_vision(vision.get(), answer, "Test request"), QStringLiteral("答案"));
    // A null client never calls the callable and yields kNoKeyText.
    EXPECT_EQ(ask_vision(nullptr, answer, "Test request"), kNoKeyText);

    QString after_error;
    QString after_other;
    // Each failure logs one stderr line naming the request: the exception's message for a
    // std::exception, a fixed phrase for anything else thrown, here an int.
    EXPECT_EQ(captured_stderr([&] {
                  after_error = ask_vision(
                      vision.get(),
                      [](const VisionClient&) -> QString { throw std::runtime_error("boom"); },
                      "Test request");
                  after_other = ask_vision(
                      vision.get(), [](const VisionClient&) -> QString { throw 42; },
                      "Test request");
              }),
              "Test request failed: boom\nTest request failed with an unknown error\n");
    // Both kinds of failure show the same kNoAnswerText.
    EXPECT_EQ(after_error, kNoAnswerText);
    EXPECT_EQ(after_other, kNoAnswerText);
}

}  // namespace
}  // namespace orvelle
