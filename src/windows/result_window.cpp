/*
 * Shows analysis answers in a window that does not take the focus: a finished result, one still
 * streaming in, or a stored history entry, and lets the user ask follow-up questions. Each window
 * owns a ResultPopup child that holds its widgets, the conversation sent with follow-ups and an
 * arriving flag, which is set only between begin_arriving and end_arriving and locks the send
 * button meanwhile. A follow-up runs ask_vision on a worker thread and posts its answer back to
 * the UI thread, where update_ui shows it and records it through the history entry handle. A first
 * answer goes through settle_first_answer, which seeds the conversation and creates the history
 * entry; callers outside reach a window's popup through popup_of.
 */
#include "windows/result_window.h"

#include "windows/answer_stream.h"
#include "windows/transcript_view.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "history/history_keeper.h"
#include "process/process_state.h"
#include "vision/chat_message.h"
#include "vision/vision_client.h"
#include "windows/vision_request.h"
#include "windows/window_parts.h"
#include "windows/window_placement.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace orvelle {
namespace {

// Compared against ask_count; a replayed history entry starts from its stored follow-up count, so
// the limit holds across reopening.
constexpr int kMaxQuestions = 2;
constexpr int kCopyDelayMs = 100;
constexpr int kCopiedShownMs = 2000;
const QString kCopiedText = QStringLiteral("已复制");
const QString kResultTitle = QStringLiteral("AI图片识别结果");
// How long, in milliseconds, the tray message announcing a finished answer stays up.
constexpr int kAnnounceShownMs = 5000;

// A child of the window, so it goes with it; answers that arrive later find it
// gone (QPointer).
class ResultPopup final : public QObject {
public:
    // window stays valid as long as the popup lives, since the popup is its child.
    explicit ResultPopup(QWidget* owner) : QObject(owner), window(owner) {}
    // A window closed while its answer arrives stops that transfer.
    ~ResultPopup() override {
        // Sets the flag that was handed to the worker's answer sink when the request began.
        if (arriving) arriving->store(true);
    }
    ResultPopup(const ResultPopup&) = delete;
    ResultPopup& operator=(const ResultPopup&) = delete;

    QWidget* window;
    TranscriptView* text_widget = nullptr;
    QLineEdit* input_entry = nullptr;
    QPushButton* send_button = nullptr;
    QLabel* copied_label = nullptr;
    // Sent whole with every follow-up; its first message carries the first answer under the system
    // role.
    Conversation conversation_history;
    int ask_count = 0;
    // None when there is no history.
    std::optional<AnalysisRecord> record;
    // Empty when the analysis was not recorded; follow-ups are then not recorded either.
    SharedEntryHandle entry;
    // Non-null only while an answer is arriving; send_message refuses to send and the add and
    // finish calls do nothing unless it is set.
    CancelFlag arriving;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A placeholder, never text: a screen reader must not read the hint as a
// question the user typed.
void show_placeholder(QLineEdit* entry) { entry->setPlaceholderText(kEntryPlaceholder); }

// Focusing the entry drops the hint, and leaving it empty brings the hint back.
void on_entry_click(ResultPopup& popup) { popup.input_entry->setPlaceholderText(QString()); }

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
    // The filter only watches focus; it never consumes an event.
    return QObject::eventFilter(watched, event);
}

// While an answer arrives no follow-up can go out: its history would lack
// the answer the user is reading, and two answers would run into each other.
void begin_arriving(ResultPopup& popup, CancelFlag cancel, bool follow_up) {
    popup.arriving = std::move(cancel);
    popup.send_button->setEnabled(false);
    popup.text_widget->begin_answer(follow_up);
}

void end_arriving(ResultPopup& popup, const QString& answer) {
    popup.text_widget->finish_answer(answer);
    popup.arriving.reset();
    popup.send_button->setEnabled(true);
}

// The window never takes the focus, which would send keys meant for another
// program into the entry; a whole answer is announced by the tray's message,
// which screen readers read, and a request for attention.
}  // namespace

// Starts false; setting it to true asks the transfer that shares it to stop.
CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

void announce_answer(QWidget* window) {
    // Nothing is announced to a user who is already looking at the window.
    if (window == nullptr || window->isActiveWindow()) return;
    QApplication::alert(window);
    // The tray message needs the icon to be shown and a system tray to be present; the alert goes
    // out without either.
    if (icon != nullptr && icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        icon->showMessage(kResultTitle,
                          QStringLiteral("回答已完成，请切换到“%1”窗口查看").arg(kResultTitle),
                          QSystemTrayIcon::Information, kAnnounceShownMs);
    }
}

namespace {

void update_ui(ResultPopup& popup, const QString& ai_response) {
    // The arriving state ends before the answer joins the conversation, so the recorded transcript
    // includes it and send unlocks.
    end_arriving(popup, ai_response);
    announce_answer(popup.window);
    popup.conversation_history.push_back(ChatMessage{QStringLiteral("assistant"), ai_response});
    // Follow-ups are recorded only on a window that already has a history entry.
    if (popup.entry && history) {
        history->record_follow_up(popup.entry, popup.text_widget->plain_text(),
                                  popup.conversation_history, ending_of(ai_response));
    }
}

void send_message(ResultPopup& popup) {
    const QString entry_text = popup.input_entry->text();
    // Text equal to the hint counts as empty, so the hint is never sent as a question.
    const QString user_message = entry_text == kEntryPlaceholder ? QString() : entry_text;
    // With ask_count at 2 a third send shows the limit box; an empty entry or an answer still
    // arriving does nothing at all.
    if (!user_message.isEmpty() && popup.ask_count < kMaxQuestions && !popup.arriving) {
        popup.text_widget->append_question(user_message);
        popup.text_widget->scroll_to_end();
        popup.input_entry->clear();
        popup.conversation_history.push_back(ChatMessage{QStringLiteral("user"), user_message});

        const CancelFlag cancel = make_cancel_flag();
        begin_arriving(popup, cancel, /*follow_up=*/true);
        auto sink = std::make_shared<UiAnswerSink>(popup.window, cancel);
        QPointer<ResultPopup> target(&popup);
        // The conversation is copied into the worker, so later edits on the UI thread cannot race
        // with the request.
        start_worker([history = popup.conversation_history, target, sink]() mutable {
            const QString answer = ask_vision(
                client.load().get(),
                [&](const VisionClient& vision) {
                    return vision.get_ai_response(history, sink.get());
                },
                "Follow-up request");
            // Posted back to the UI thread; the popup may be gone by then, hence the check before
            // update_ui runs.
            UiDispatcher::post(0, [target = std::move(target), answer] {
                if (target) {
                    update_ui(*target, answer);
                }
            });
        });
        // Counted as soon as the request goes out, not when it is answered.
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
    // The whole transcript plus one line feed, the same text that the history window's copy
    // writes.
    const QString text = popup.text_widget->plain_text() + QLatin1Char('\n');
    // The window can close within the delay, so the label is held by QPointer.
    const QPointer<QLabel> copied = popup.copied_label;
    UiDispatcher::post(kCopyDelayMs, [text, copied] {
        QApplication::clipboard()->setText(text);
        // Seen beside the button, and heard: the label's text changes.
        if (copied != nullptr) {
            copied->setText(kCopiedText);
            // With the label as the timer's context, the clear is dropped if the label is deleted
            // first.
            QTimer::singleShot(kCopiedShownMs, copied, [copied] { copied->clear(); });
        }
    });
}

void close_popup(const ResultPopup& popup) { popup.window->close(); }

// A click leaves the focus where it was (in the entry, mostly), so the next
// question can be typed straight away.
QPushButton* make_click_button(const QString& caption, const char* name, QWidget* parent) {
    QPushButton* button = make_button(caption, name, parent);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

// Chinese from a CJK sans face rather than whatever fallback comes first.
QFont transcript_font() {
    QFont font(QStringLiteral("Arial"), 12);
    // Arial comes first; characters it lacks fall through to the CJK face.
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Noto Sans CJK SC")});
    return font;
}

TranscriptView* add_transcript(QWidget* window, QVBoxLayout* layout) {
    auto* view = new TranscriptView(window);
    view->setObjectName(QStringLiteral("text_widget"));
    view->setFont(transcript_font());
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    // Chinese has no blanks to break at, and long links must not run off.
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setReadOnly(true);
    view->setAccessibleName(QStringLiteral("分析结果"));
    // Read-only, but a stop for Tab with a caret, so the answer can be read
    // and selected line by line from the keyboard. It comes last: coming to
    // the window puts the keyboard in the entry.
    view->setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
    view->setTabChangesFocus(true);
    view->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(view, 1);
    return view;
}

struct ResultButtons {
    QPushButton* copy;
    QPushButton* close;
    QPushButton* send;
};

ResultButtons add_result_rows(ResultPopup* popup, QWidget* window, QVBoxLayout* layout) {
    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(10, 10, 10, 0);
    actions->setSpacing(20);
    popup->copied_label = new QLabel(window);
    popup->copied_label->setObjectName(QStringLiteral("copied_label"));
    actions->addWidget(popup->copied_label);
    actions->addStretch(1);
    // Send is made here with the others but is placed in the input row below.
    const ResultButtons buttons{
        make_click_button(QStringLiteral("复制结果"), "copy_button", window),
        make_click_button(QStringLiteral("关闭(Esc)"), "close_button", window),
        make_click_button(QStringLiteral("发送"), "send_button", window),
    };
    actions->addWidget(buttons.copy);
    actions->addWidget(buttons.close);
    layout->addLayout(actions);

    auto* input_row = new QHBoxLayout;
    input_row->setContentsMargins(10, 10, 10, 10);
    input_row->setSpacing(20);
    popup->input_entry = new QLineEdit(window);
    popup->input_entry->setObjectName(QStringLiteral("input_entry"));
    popup->input_entry->setMinimumWidth(
        20 * popup->input_entry->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    popup->input_entry->setAccessibleName(QStringLiteral("追问"));
    popup->input_entry->setAccessibleDescription(kEntryPlaceholder);
    show_placeholder(popup->input_entry);
    popup->input_entry->installEventFilter(popup);
    popup->send_button = buttons.send;
    input_row->addWidget(popup->input_entry, 1);
    input_row->addWidget(buttons.send);
    layout->addLayout(input_row);
    // Tab runs entry, send, copy, close, then the transcript last.
    QWidget::setTabOrder(popup->input_entry, buttons.send);
    QWidget::setTabOrder(buttons.send, buttons.copy);
    QWidget::setTabOrder(buttons.copy, buttons.close);
    QWidget::setTabOrder(buttons.close, popup->text_widget);
    return buttons;
}

void bind_result_actions(ResultPopup* popup, QWidget* window, const ResultButtons& buttons) {
    // The popup is each connection's context, so clicks stop reaching it once it is gone.
    QObject::connect(buttons.send, &QPushButton::clicked, popup, [popup] { send_message(*popup); });
    QObject::connect(buttons.copy, &QPushButton::clicked, popup, [popup] { copy_text(*popup); });
    QObject::connect(buttons.close, &QPushButton::clicked, popup, [popup] { close_popup(*popup); });
    const QPointer<ResultPopup> target(popup);
    // Enter sends and Escape closes; both check the popup, since the window's keys may outlive it.
    bind_window_keys(
        window,
        [target] {
            if (target) send_message(*target);
        },
        [target] {
            if (target) close_popup(*target);
        });
}

ResultPopup* build_result_popup(QWidget* window) {
    auto* popup = new ResultPopup(window);
    window->resize(400, 630);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    popup->text_widget = add_transcript(window, layout);
    const ResultButtons buttons = add_result_rows(popup, window, layout);
    bind_result_actions(popup, window, buttons);
    // The window is not active, so nothing has the focus now; this is where
    // the keyboard lands when the user switches to it.
    popup->input_entry->setFocus(Qt::OtherFocusReason);
    return popup;
}

// What was built before a failure stays on screen.
QWidget* open_result_window(const std::function<void(ResultPopup&)>& fill) {
    // The window exists before fill runs, so a throwing fill still leaves a window to show; the
    // error is only logged.
    QWidget* window = make_window(root, kResultTitle, "result_window", Stacking::normal);
    try {
        fill(*build_result_popup(window));
    } catch (const std::exception& error) {
        log_line(std::string("Error displaying AI result: ") + error.what());
    } catch (...) {
        log_line("Error displaying AI result: unknown error");
    }
    show_on_screen(window, pointer_screen(), /*activate=*/false);
    return window;
}

// Looks only at the window's direct children; a window without a ResultPopup, or a null one, gives
// null.
ResultPopup* popup_of(QWidget* window) {
    if (window == nullptr) return nullptr;
    for (QObject* child : window->children()) {
        if (auto* popup = dynamic_cast<ResultPopup*>(child)) return popup;
    }
    return nullptr;
}

void settle_first_answer(ResultPopup& popup, const QString& result_text) {
    // The first answer is stored under the system role, and this resets any earlier conversation.
    popup.conversation_history = {ChatMessage{QStringLiteral("system"), result_text}};
    // Recording needs both a record and a history keeper; without either the window shows the
    // answer and records nothing.
    if (!popup.record || !history) return;
    const std::shared_ptr<const VisionClient> current = client.load();
    NewAnalysis analysis{popup.record->started,
                         popup.record->prompt,
                         current ? QString::fromStdString(current->settings().model) : QString(),
                         popup.record->image,
                         popup.record->png,
                         popup.text_widget->plain_text(),
                         popup.conversation_history,
                         ending_of(result_text)};
    // Resetting the record releases the popup's copy of the image and PNG once they are copied
    // into the analysis.
    popup.record.reset();
    popup.entry = history->record(std::move(analysis));
}

}  // namespace

QWidget* display_result_popup(const QString& result, std::optional<AnalysisRecord> record) {
    const QString result_text = result;
    log_line(QStringLiteral("Displaying Result: ") + result_text);
    // fill runs before open_result_window returns, so capturing record and result_text by
    // reference is sound here.
    return open_result_window([&](ResultPopup& popup) {
        popup.record = std::move(record);
        // Unlabelled, as a first answer; replayed follow-up answers carry the label.
        popup.text_widget->begin_answer(/*labelled=*/false);
        popup.text_widget->append_answer_text(result_text);
        popup.text_widget->finish_answer(result_text);
        popup.text_widget->scroll_to_top();
        settle_first_answer(popup, result_text);
    });
}

QWidget* open_arriving_result_popup(CancelFlag cancel) {
    // The send button stays locked from the start until finish_arriving_result ends the answer.
    return open_result_window(
        [&](ResultPopup& popup) { begin_arriving(popup, std::move(cancel), /*follow_up=*/false); });
}

void add_to_arriving_result(QWidget* window, const QString& piece) {
    // Pieces for a closed window, or for an answer that has already finished, are dropped.
    if (ResultPopup* popup = popup_of(window); popup != nullptr && popup->arriving) {
        popup->text_widget->append_answer_text(piece);
    }
}

void finish_arriving_result(QWidget* window, const QString& result,
                            std::optional<AnalysisRecord> record) {
    ResultPopup* popup = popup_of(window);
    // Runs once per answer: end_arriving clears the flag, so a second call returns here.
    if (popup == nullptr || !popup->arriving) return;
    log_line(QStringLiteral("Displaying Result: ") + result);
    // Ending first lets settle_first_answer record a transcript that holds the finished answer.
    end_arriving(*popup, result);
    popup->record = std::move(record);
    settle_first_answer(*popup, result);
}

QWidget* display_history_entry(const HistoryEntry& entry) {
    return open_result_window([&](ResultPopup& popup) {
        TranscriptView* view = popup.text_widget;
        for (const ChatMessage& message : entry.conversation) {
            if (message.role == QLatin1String("user")) {
                // Any role other than user is shown as an answer, so the system message holding
                // the first answer appears unlabelled.
                view->append_question(message.content);
            } else {
                // The first answer stands alone; the others after "AI: ".
                view->begin_answer(/*labelled=*/message.role == QLatin1String("assistant"));
                view->append_answer_text(message.content);
                view->finish_answer(message.content);
            }
        }
        view->scroll_to_top();
        popup.conversation_history = entry.conversation;
        // Follow-ups already stored count against the limit.
        popup.ask_count = entry.follow_ups();
        // Further follow-ups are recorded to the same stored entry; no record is set, so nothing
        // is recorded again as a new analysis.
        popup.entry = HistoryKeeper::handle_for(entry.id);
    });
}

}  // namespace orvelle
