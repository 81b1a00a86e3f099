#include "windows/result_window.h"

#include "app/diagnostics.h"
#include "app/process_state.h"
#include "app/ui_dispatcher.h"
#include "app/workers.h"
#include "vision/chat_message.h"
#include "vision/vision_client.h"
#include "windows/vision_request.h"
#include "windows/window_placement.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <exception>
#include <string>

namespace orvelle {
namespace {

constexpr int kMaxQuestions = 2;
constexpr int kCopyDelayMs = 100;

// What one result window owns: its transcript, the conversation sent with
// each follow-up, and how many follow-ups were sent. A child of the window,
// so it goes with it; answers that arrive later find it gone (QPointer).
class ResultPopup final : public QObject {
public:
    explicit ResultPopup(QWidget* owner) : QObject(owner), window(owner) {}

    QWidget* window;
    QPlainTextEdit* text_widget = nullptr;
    QLineEdit* input_entry = nullptr;
    // The transcript as text, kept beside the widget so the copy is exactly
    // what was appended (the widget's own plain text folds some characters).
    QString transcript;
    Conversation conversation_history;
    int ask_count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

void show_placeholder(QLineEdit* entry) {
    entry->setText(kEntryPlaceholder);
    QPalette palette = entry->palette();
    palette.setColor(QPalette::Text, palette.color(QPalette::PlaceholderText));
    entry->setPalette(palette);
}

void on_entry_click(ResultPopup& popup) {
    if (popup.input_entry->text() == kEntryPlaceholder) {
        popup.input_entry->clear();
        popup.input_entry->setPalette(QPalette());
    }
}

void on_focusout(ResultPopup& popup) {
    if (popup.input_entry->text().isEmpty()) {
        show_placeholder(popup.input_entry);
    }
}

bool ResultPopup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == input_entry) {
        if (event->type() == QEvent::FocusIn) {
            on_entry_click(*this);
        } else if (event->type() == QEvent::FocusOut) {
            on_focusout(*this);
        }
    }
    return QObject::eventFilter(watched, event);
}

// The transcript is read-only for the user; appending is the program's.
void append_to_transcript(ResultPopup& popup, const QString& text) {
    popup.transcript += text;
    QTextCursor cursor(popup.text_widget->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    QScrollBar* bar = popup.text_widget->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void update_ui(ResultPopup& popup, const QString& ai_response) {
    append_to_transcript(popup, QStringLiteral("\nAI: ") + ai_response + QLatin1Char('\n'));
    popup.conversation_history.push_back(ChatMessage{QStringLiteral("assistant"), ai_response});
}

void send_message(ResultPopup& popup) {
    const QString entry_text = popup.input_entry->text();
    const QString user_message = entry_text == kEntryPlaceholder ? QString() : entry_text;
    if (!user_message.isEmpty() && popup.ask_count < kMaxQuestions) {
        append_to_transcript(popup, QStringLiteral("\nUser: ") + user_message + QLatin1Char('\n'));
        popup.input_entry->clear();
        popup.conversation_history.push_back(ChatMessage{QStringLiteral("user"), user_message});

        // The worker gets its own copy of the history as it is now; a second
        // question sent before this answer arrives carries this question but
        // not its answer.
        QPointer<ResultPopup> target(&popup);
        start_worker([history = popup.conversation_history, target]() mutable {
            const QString answer = ask_vision(
                client.get(),
                [&](const VisionClient& vision) { return vision.get_ai_response(history); },
                "Follow-up request");
            UiDispatcher::post(0, [target = std::move(target), answer] {
                if (target) {
                    update_ui(*target, answer);
                }
            });
        });
        ++popup.ask_count;
    } else if (popup.ask_count >= kMaxQuestions) {
        // Window-modal but not blocking: answers still in flight keep coming.
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("提示"),
                                    QStringLiteral("每次分析最多只能追问两次"), QMessageBox::Ok,
                                    popup.window);
        box->setObjectName(QStringLiteral("ask_limit_box"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

void copy_text(const ResultPopup& popup) {
    const QString text = popup.transcript + QLatin1Char('\n');
    UiDispatcher::post(kCopyDelayMs, [text] { QGuiApplication::clipboard()->setText(text); });
}

void close_popup(const ResultPopup& popup) { popup.window->close(); }

QPushButton* make_button(const QString& caption, const char* name, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    // A click leaves the focus where it was (in the entry, mostly), so the
    // next question can be typed straight away.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

void build_result_popup(QWidget* window, const QString& result_text) {
    auto* popup = new ResultPopup(window);

    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QStringLiteral("result_window"));
    window->setWindowTitle(QStringLiteral("AI图片识别结果"));
    window->resize(400, 630);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    popup->text_widget = new QPlainTextEdit(window);
    popup->text_widget->setObjectName(QStringLiteral("text_widget"));
    popup->text_widget->setFont(QFont(QStringLiteral("Arial"), 12));
    popup->text_widget->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Chinese has no blanks to break at, and long links must not run off.
    popup->text_widget->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    popup->text_widget->setReadOnly(true);
    // Focus by click only (to select and copy a part); keyboard focus goes
    // to the entry when the user comes to the window.
    popup->text_widget->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(popup->text_widget, 1);
    append_to_transcript(*popup, result_text);
    popup->text_widget->verticalScrollBar()->setValue(0);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(10, 10, 10, 0);
    actions->setSpacing(20);
    actions->addStretch(1);
    QPushButton* copy = make_button(QStringLiteral("复制结果"), "copy_button", window);
    QPushButton* close = make_button(QStringLiteral("关闭(Esc)"), "close_button", window);
    actions->addWidget(copy);
    actions->addWidget(close);
    layout->addLayout(actions);

    auto* input_row = new QHBoxLayout;
    input_row->setContentsMargins(10, 10, 10, 10);
    input_row->setSpacing(20);
    popup->input_entry = new QLineEdit(window);
    popup->input_entry->setObjectName(QStringLiteral("input_entry"));
    popup->input_entry->setMinimumWidth(
        20 * popup->input_entry->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    show_placeholder(popup->input_entry);
    popup->input_entry->installEventFilter(popup);
    QPushButton* send = make_button(QStringLiteral("发送"), "send_button", window);
    input_row->addWidget(popup->input_entry, 1);
    input_row->addWidget(send);
    layout->addLayout(input_row);
    QWidget::setTabOrder(popup->input_entry, send);
    QWidget::setTabOrder(send, copy);
    QWidget::setTabOrder(copy, close);

    popup->conversation_history = {ChatMessage{QStringLiteral("system"), result_text}};
    popup->ask_count = 0;

    QObject::connect(send, &QPushButton::clicked, popup, [popup] { send_message(*popup); });
    QObject::connect(copy, &QPushButton::clicked, popup, [popup] { copy_text(*popup); });
    QObject::connect(close, &QPushButton::clicked, popup, [popup] { close_popup(*popup); });
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        QObject::connect(new QShortcut(key, window), &QShortcut::activated, popup,
                         [popup] { send_message(*popup); });
    }
    QObject::connect(new QShortcut(Qt::Key_Escape, window), &QShortcut::activated, popup,
                     [popup] { close_popup(*popup); });
}

}  // namespace

QWidget* display_result_popup(const QString& result) {
    const QString result_text = result;
    log_line(QStringLiteral("Displaying Result: ") + result_text);

    auto* window = new QWidget(root, Qt::Window);
    try {
        build_result_popup(window, result_text);
    } catch (const std::exception& error) {
        log_line(std::string("Error displaying AI result: ") + error.what());
    } catch (...) {
        log_line("Error displaying AI result: unknown error");
    }
    // Not on top and without the focus: the answer may arrive while the user
    // is busy elsewhere, and must not steal the keyboard.
    show_on_screen(window, pointer_screen(), /*activate=*/false);
    return window;
}

}  // namespace orvelle
