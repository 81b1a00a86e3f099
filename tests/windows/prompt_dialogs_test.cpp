// The add and delete dialogs of the prompt-choice window: what they change in
// the window, in its own list and in "prompts.txt".
#include "windows/analysis_window.h"
#include "windows/prompt_frame.h"
#include "windows/window_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

namespace orvelle {
namespace {

using namespace test;

// Clicks the named push button with the left mouse button through QTest, so the press goes through
// the same event path as a user's and fires the button's clicked signal.
void click(QWidget* window, const char* name) {
    QTest::mouseClick(button(window, name), Qt::LeftButton);
}

// Each test writes its prompts file, opens a prompt window from it, then drives the add and delete
// dialogs by object name and checks what the window, the frame's list and the file say afterwards.
class PromptDialogs : public WindowTest {
protected:
    // The prompts are written before the window is shown because the window takes its options from
    // the file when it opens; the tiny image only has to exist.
    QWidget* open_prompt_window(const QStringList& prompts) {
        write_prompts(prompts);
        QWidget* window = show_analysis_confirmation(nullptr, quarters_image(16, 16));
        // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
        // returning void and this one returns the window.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    // Opens the add dialog, types `text` into it and confirms.
    QPointer<QWidget> add(QWidget* window, const QString& text) {
        click(window, "add_prompt_button");
        QPointer<QWidget> dialog = wait_for_window(QStringLiteral("add_prompt_dialog"));
        EXPECT_FALSE(dialog.isNull());
        // Guarded so a dialog that never appeared records one failure instead of dereferencing
        // null.
        if (dialog) {
            // setPlainText puts the text in without key events, so spaces, tabs and line breaks
            // reach the dialog exactly as given.
            dialog->findChild<QPlainTextEdit*>(QStringLiteral("add_prompt_text"))
                ->setPlainText(text);
            click(dialog, "confirm_add_button");
        }
        return dialog;
    }

    // The window, its list and the file name the same entries, in the same order.
    void expect_window_list_and_file(QWidget* window, const QStringList& prompts) {
        EXPECT_EQ(option_captions(window), prompts);
        EXPECT_EQ(frame_of(window)->prompts(), prompts);
        // The expected file is each prompt in UTF-8 followed by one newline, e.g. {"一", "二"} gives
        // "一\n二\n"; an empty list expects an empty file.
        QByteArray file;
        for (const QString& prompt : prompts) file += prompt.toUtf8() + '\n';
        EXPECT_EQ(prompt_file(), file);
    }

    // Chooses option `index`, opens the delete dialog and answers it.
    QPointer<QWidget> open_delete(QWidget* window, int index) {
        // Clicking an option chooses it; the delete dialog then names the option chosen at the
        // moment of this click.
        QTest::mouseClick(frame_of(window)->options().at(index), Qt::LeftButton);
        click(window, "delete_prompt_button");
        // Callers check the result for null before answering the dialog.
        return wait_for_window(QStringLiteral("delete_prompt_dialog"));
    }
};

TEST_F(PromptDialogs, AddDialogOpensOnTopWithTheFocusInItsField) {
    QWidget* window = open_prompt_window({QStringLiteral("一")});
    click(window, "add_prompt_button");
    QWidget* dialog = wait_for_window(QStringLiteral("add_prompt_dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("新增提示词"));
    // The dialog stays on top and is a child of the prompt window, so closing the window can take
    // it along.
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(dialog->parentWidget(), window);
    // Activation depends on the window system and arrives later, so it is polled rather than
    // checked once.
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == dialog; }));
    EXPECT_EQ(QApplication::focusWidget(),
              dialog->findChild<QPlainTextEdit*>(QStringLiteral("add_prompt_text")));
    EXPECT_NE(dialog->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>()->text(), QStringLiteral("请输入你期望的处理动作"));
    EXPECT_EQ(button(dialog, "confirm_add_button")->text(), QStringLiteral("确认"));
}

// An added prompt shows at once below the others (the window grows, nothing
// scrolls out of sight), comes after them for the keyboard, and Down from the
// last one chooses it.
TEST_F(PromptDialogs, AnAddedPromptShowsInOrderAndTheArrowsReachIt) {
    QWidget* window =
        open_prompt_window({QStringLiteral("第一个提示词"), QStringLiteral("第二个提示词"),
                            QStringLiteral("第三个提示词")});
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // This text is long enough to wrap, making the new option taller than one line, so a window
    // that did not grow enough fails the viewport check below.
    const QString added = QStringLiteral("新加的提示词，比别的长一些，好让它占满一整行的宽度");
    ASSERT_FALSE(add(window, added).isNull());
    ASSERT_TRUE(wait_until([&] { return frame_of(window)->options().size() == 4; }));
    // Confirming the dialog moved activation away; the window is activated again so the key
    // presses below reach it.
    ASSERT_TRUE(activate(window));

    auto* scroll = window->findChild<QScrollArea*>(QStringLiteral("prompt_scroll"));
    // Each option's global rectangle must lie wholly inside the scroll viewport's; one clipped or
    // scrolled away makes the condition false, and it is retried until the layout settles.
    ASSERT_TRUE(wait_until([&] {
        const QRect viewport(scroll->viewport()->mapToGlobal(QPoint(0, 0)),
                             scroll->viewport()->size());
        for (PromptOption* option : frame_of(window)->options()) {
            if (!option->isVisible() ||
                !viewport.contains(QRect(option->mapToGlobal(QPoint(0, 0)), option->size()))) {
                return false;
            }
        }
        return true;
    })) << "an option is out of sight";

    const QList<PromptOption*> options = frame_of(window)->options();
    // The added option must follow the third in the focus chain, so Tab goes through the options
    // in display order.
    EXPECT_EQ(options[2]->nextInFocusChain(), options[3]) << "not in order for the keyboard";
    options[0]->setFocus(Qt::TabFocusReason);
    // Three Down presses from the first option move 0 to 1 to 2 to 3; the focus widget is read
    // anew each time because each key moves the focus along with the choice.
    for (int i = 0; i < 3; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(frame_of(window)->selected_option(), options[3]);
    EXPECT_TRUE(options[3]->hasFocus());
}

TEST_F(PromptDialogs, BlankTextKeepsTheDialogOpenAndChangesNothing) {
    // The null string and a text of only spaces, tabs and newlines both count as blank.
    for (const QString& blank : {QString(), QStringLiteral("  \n\t \n  ")}) {
        SCOPED_TRACE(blank.toStdString());
        QWidget* window = open_prompt_window({QStringLiteral("一")});
        const QByteArray before = prompt_file();
        QPointer<QWidget> dialog = add(window, blank);
        // Runs pending deferred deletes, so a dialog closed with deleteLater would already be
        // gone; a pointer still set means the dialog really stayed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_FALSE(dialog.isNull());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(option_captions(window), QStringList{QStringLiteral("一")});
        EXPECT_EQ(prompt_file(), before);
        // Closed so the next round starts from a fresh window.
        window->close();
    }
}

TEST_F(PromptDialogs, ANewPromptIsTrimmedLastUnselectedAndTheFileFollows) {
    QWidget* window = open_prompt_window({QStringLiteral("一"), QStringLiteral("二")});
    // Whitespace at both ends is dropped and the inner space kept: "  \n 三 三\t\n" becomes "三 三".
    QPointer<QWidget> dialog = add(window, QStringLiteral("  \n 三 三\t\n"));
    EXPECT_TRUE(wait_until([&] { return dialog.isNull(); })) << "the dialog must close";
    EXPECT_EQ(option_captions(window),
              (QStringList{QStringLiteral("一"), QStringLiteral("二"), QStringLiteral("三 三")}));
    EXPECT_EQ(option_checks(window), (QList<bool>{true, false, false}));
    EXPECT_EQ(prompt_file(), QByteArray("一\n二\n三 三\n"));
    // An equal text is no obstacle, and is not chosen with its twin.
    add(window, QStringLiteral("一"));
    EXPECT_EQ(option_checks(window), (QList<bool>{true, false, false, false}));
    EXPECT_EQ(prompt_file(), QByteArray("一\n二\n三 三\n一\n"));
}

TEST_F(PromptDialogs, APromptWithInnerLineBreaksIsOneOptionButSeveralLinesInTheFile) {
    QWidget* window = open_prompt_window({QStringLiteral("一")});
    // The file keeps one prompt per line, so an inner line break is written as two lines, and a
    // window opened later reads them back as two separate options.
    add(window, QStringLiteral("第一行\n第二行"));
    EXPECT_EQ(option_captions(window),
              (QStringList{QStringLiteral("一"), QStringLiteral("第一行\n第二行")}));
    EXPECT_EQ(prompt_file(), QByteArray("一\n第一行\n第二行\n"));
    window->close();
    QWidget* next = show_analysis_confirmation(nullptr, quarters_image(8, 8));
    EXPECT_EQ(option_captions(next), (QStringList{QStringLiteral("一"), QStringLiteral("第一行"),
                                                  QStringLiteral("第二行")}));
}

TEST_F(PromptDialogs, DeleteDialogNamesThePromptAndCancelChangesNothing) {
    QWidget* window = open_prompt_window({QStringLiteral("一"), QStringLiteral("要删的")});
    const QByteArray before = prompt_file();
    QPointer<QWidget> dialog = open_delete(window, 1);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("确认删除"));
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == dialog; }));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("delete_prompt_label"))->text(),
              QStringLiteral("确定要删除 '要删的' 吗？"));
    QPushButton* yes = button(dialog, "confirm_delete_button");
    QPushButton* no = button(dialog, "cancel_delete_button");
    EXPECT_EQ(yes->text(), QStringLiteral("是"));
    EXPECT_EQ(no->text(), QStringLiteral("否"));
    // 是 sits to the left of 否.
    EXPECT_LT(yes->x(), no->x());

    QTest::mouseClick(no, Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
    EXPECT_EQ(option_captions(window),
              (QStringList{QStringLiteral("一"), QStringLiteral("要删的")}));
    EXPECT_EQ(prompt_file(), before);
}

TEST_F(PromptDialogs, DeletingOneOfTwoEqualPromptsRemovesExactlyThatEntry) {
    QWidget* window = open_prompt_window(
        {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("甲"), QStringLiteral("丙")});
    // Index 2 is the second "甲"; the one at index 0 must survive, so deletion goes by position,
    // not by text.
    QPointer<QWidget> dialog = open_delete(window, 2);
    ASSERT_FALSE(dialog.isNull());
    click(dialog, "confirm_delete_button");
    EXPECT_TRUE(wait_until([&] { return dialog.isNull(); }));
    expect_window_list_and_file(window,
                                {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")});

    // Nothing is chosen now, so nothing can be sent: not the deleted text,
    // nor its twin the user did not choose.
    EXPECT_EQ(option_checks(window), (QList<bool>{false, false, false}));
    EXPECT_EQ(frame_of(window)->selected_prompt(), QString());
    EXPECT_FALSE(button(window, "analyze_button")->isEnabled());
    EXPECT_FALSE(button(window, "delete_prompt_button")->isEnabled());
    // With nothing chosen, Enter leaves the window open and no waiting window appears.
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(window->isVisible()) << "Enter must not analyse without a chosen prompt";
    EXPECT_EQ(open_window(QStringLiteral("waiting_window")), nullptr);

    // Choosing again makes the window whole.
    QTest::mouseClick(frame_of(window)->options().at(0), Qt::LeftButton);
    EXPECT_TRUE(button(window, "analyze_button")->isEnabled());
    dialog = open_delete(window, 0);
    ASSERT_FALSE(dialog.isNull());
    click(dialog, "confirm_delete_button");
    expect_window_list_and_file(window, {QStringLiteral("乙"), QStringLiteral("丙")});
}

TEST_F(PromptDialogs, ADeleteDialogDeletesTheEntryItNamesOnce) {
    QWidget* window = open_prompt_window(
        {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("甲"), QStringLiteral("丙")});
    // Two dialogs for the second "甲", then another option chosen meanwhile.
    QPointer<QWidget> first = open_delete(window, 2);
    click(window, "delete_prompt_button");
    QPointer<QWidget> second;
    // A second click opened another dialog; it is whichever open delete dialog is not the first.
    // The wait's result is left unchecked; the ASSERTs below catch a missing dialog.
    wait_until([&] {
        for (QWidget* dialog : open_windows(QStringLiteral("delete_prompt_dialog"))) {
            if (dialog != first) second = dialog;
        }
        return !second.isNull();
    });
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    // Choosing index 1 after both dialogs opened shows that each dialog keeps the entry it was
    // opened for instead of reading the current choice.
    QTest::mouseClick(frame_of(window)->options().at(1), Qt::LeftButton);

    click(first, "confirm_delete_button");
    expect_window_list_and_file(window,
                                {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")});
    EXPECT_EQ(option_checks(window), (QList<bool>{false, true, false}))
        << "the choice made meanwhile stays";
    // The entry this dialog named is already gone, so confirming it removes nothing, not even the
    // other "甲".
    click(second, "confirm_delete_button");
    EXPECT_TRUE(wait_until([&] { return second.isNull(); }));
    expect_window_list_and_file(window,
                                {QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")});
}

TEST_F(PromptDialogs, AnEmptyPromptCannotBeDeleted) {
    QWidget* window = open_prompt_window({QStringLiteral("一"), QString()});
    // Choosing the empty option gives an empty selected prompt, and the delete button then opens
    // no dialog.
    QTest::mouseClick(frame_of(window)->options().at(1), Qt::LeftButton);
    ASSERT_EQ(frame_of(window)->selected_prompt(), QString());
    click(window, "delete_prompt_button");
    EXPECT_EQ(open_window(QStringLiteral("delete_prompt_dialog")), nullptr);
}

TEST_F(PromptDialogs, DeletingEveryPromptLeavesAnEmptyFileAndTheHint) {
    QWidget* window = open_prompt_window({QStringLiteral("一"), QStringLiteral("二")});
    for (int left = 2; left > 0; --left) {
        // Always index 0, since each deletion moves the rest up by one.
        QPointer<QWidget> dialog = open_delete(window, 0);
        ASSERT_FALSE(dialog.isNull());
        click(dialog, "confirm_delete_button");
    }
    // The file is kept but emptied, and the window shows its hint for an empty list.
    EXPECT_TRUE(folder_.exists(QStringLiteral("prompts.txt")));
    EXPECT_EQ(prompt_file(), QByteArray());
    EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("empty_prompts_hint"))->isVisible());
    EXPECT_FALSE(button(window, "analyze_button")->isEnabled());
}

TEST_F(PromptDialogs, ClosingThePromptWindowClosesItsDialogsUnsaved) {
    QWidget* window = open_prompt_window({QStringLiteral("一")});
    const QByteArray before = prompt_file();
    click(window, "add_prompt_button");
    QPointer<QWidget> add_dialog = wait_for_window(QStringLiteral("add_prompt_dialog"));
    add_dialog->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("未保存"));
    click(window, "delete_prompt_button");
    QPointer<QWidget> delete_dialog = wait_for_window(QStringLiteral("delete_prompt_dialog"));
    ASSERT_FALSE(add_dialog.isNull());
    ASSERT_FALSE(delete_dialog.isNull());

    // Closing the window takes both dialogs with it, and the text typed in the add dialog never
    // reaches the file.
    window->close();
    EXPECT_TRUE(wait_until([&] { return add_dialog.isNull() && delete_dialog.isNull(); }));
    EXPECT_EQ(prompt_file(), before);
}

}  // namespace
}  // namespace orvelle
