#include "windows/prompt_dialogs.h"

#include "storage/prompt_file.h"
#include "windows/prompt_frame.h"
#include "windows/window_parts.h"
#include "windows/window_placement.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace orvelle {
namespace {

QWidget* make_dialog(PromptFrame* prompt_frame, const QString& title, const char* name) {
    return make_window(prompt_frame->window(), title, name, Stacking::on_top);
}

}  // namespace

void add_prompt(PromptFrame* prompt_frame) {
    QWidget* dialog = make_dialog(prompt_frame, QStringLiteral("新增提示词"), "add_prompt_dialog");
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    auto* label = new QLabel(QStringLiteral("请输入你期望的处理动作"), dialog);
    label->setObjectName(QStringLiteral("add_prompt_label"));
    layout->addWidget(label);

    auto* field = new QPlainTextEdit(dialog);
    field->setObjectName(QStringLiteral("add_prompt_text"));
    field->setTabChangesFocus(true);
    // The label names the field for a screen reader.
    label->setBuddy(field);
    const QFontMetrics metrics = field->fontMetrics();
    const int chrome = 2 * (field->frameWidth() + int(field->document()->documentMargin()));
    field->setMinimumSize(40 * metrics.horizontalAdvance(QLatin1Char('0')) + chrome +
                              field->verticalScrollBar()->sizeHint().width(),
                          5 * metrics.lineSpacing() + chrome);
    layout->addWidget(field, 1);

    QPushButton* confirm = make_button(QStringLiteral("确认"), "confirm_add_button", dialog);
    layout->addWidget(confirm, 0, Qt::AlignHCenter);

    const auto confirm_add = [dialog, field, prompt_frame] {
        // Only the ends are trimmed: inner line breaks are the user's.
        const QString new_prompt = field->toPlainText().trimmed();
        if (new_prompt.isEmpty()) {
            return;
        }
        prompt_frame->add_prompt(new_prompt);
        save_prompts(prompt_frame->prompts());
        dialog->close();
    };
    QObject::connect(confirm, &QPushButton::clicked, dialog, confirm_add);
    // No main action: Enter in the field starts a new line, as in any
    // multi-line field.
    bind_window_keys(dialog, {}, [dialog] { dialog->close(); });

    dialog->resize(dialog->minimumSizeHint());
    show_on_screen(dialog, pointer_screen(), /*activate=*/true);
    field->setFocus();
}

void delete_prompt(PromptFrame* prompt_frame) {
    // The entry the user chose, not its text: an equal prompt elsewhere in the
    // list stays, and a choice changed while the dialog is open does not move
    // what it deletes.
    const QPointer<PromptOption> entry = prompt_frame->selected_option();
    const QString prompt_to_delete = prompt_frame->selected_prompt();
    if (entry == nullptr || prompt_to_delete.isEmpty()) {
        return;
    }
    QWidget* dialog = make_dialog(prompt_frame, QStringLiteral("确认删除"), "delete_prompt_dialog");
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    auto* label = new QLabel(
        QStringLiteral("确定要删除 '") + prompt_to_delete + QStringLiteral("' 吗？"), dialog);
    label->setObjectName(QStringLiteral("delete_prompt_label"));
    label->setTextFormat(Qt::PlainText);
    // A long prompt wraps, but in lines a user can read: QLabel alone would
    // squeeze it into a narrow column.
    label->setWordWrap(true);
    const QFontMetrics label_metrics = label->fontMetrics();
    label->setMinimumWidth(std::min(label_metrics.horizontalAdvance(label->text()),
                                    30 * label_metrics.horizontalAdvance(QChar(0x6587))));
    layout->addWidget(label);

    auto* buttons = new QHBoxLayout;
    QPushButton* yes = make_button(QStringLiteral("是"), "confirm_delete_button", dialog);
    QPushButton* no = make_button(QStringLiteral("否"), "cancel_delete_button", dialog);
    buttons->addWidget(yes);
    buttons->addStretch(1);
    buttons->addWidget(no);
    layout->addLayout(buttons);

    const auto confirm_delete = [dialog, prompt_frame, entry] {
        // The entry may already be gone (deleted through a second dialog):
        // then the list and the file are left as they are.
        if (entry != nullptr && prompt_frame->remove_prompt(entry)) {
            save_prompts(prompt_frame->prompts());
        }
        dialog->close();
    };
    const auto cancel_delete = [dialog] { dialog->close(); };
    QObject::connect(yes, &QPushButton::clicked, dialog, confirm_delete);
    QObject::connect(no, &QPushButton::clicked, dialog, cancel_delete);
    bind_window_keys(dialog, {}, cancel_delete);

    dialog->adjustSize();
    // A stray Enter or Space keeps the prompt: the keyboard starts on "否".
    focus_on_open(dialog, no);
    show_on_screen(dialog, pointer_screen(), /*activate=*/true);
}

}  // namespace orvelle
