/*
 * Builds the history window: a searchable list of past analyses that is filled a page at a time,
 * with actions to open, copy, delete or clear entries. A HistoryBrowser, a child of the window,
 * holds the widgets and the paging state. fetch_page asks the history keeper for a page, passing
 * the id of the last listed row as the bound, and add_page appends the rows only when the
 * callback's generation still matches. Typing in the search starts a new generation at the first
 * page; scrolling to the end, or a list too short to scroll, asks for the next page. Each action
 * reads the chosen row's id from Qt::UserRole, and every keeper callback checks a QPointer before
 * it touches the browser.
 */
#include "windows/history_window.h"

#include "history/history_keeper.h"
#include "process/process_state.h"
#include "windows/result_window.h"
#include "windows/window_parts.h"
#include "windows/window_placement.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace orvelle {
namespace {

// Side of the square icon on each row; add_page also takes it off the viewport width when it cuts
// the row text.
constexpr int kThumbnailSize = 64;

// Holds the widgets and the paging state that the free functions below share. Its event filter
// passes the list's navigation keys on from the search field.
class HistoryBrowser final : public QObject {
public:
    // Parented to the window, so it is deleted with it; the QPointers taken in keeper callbacks
    // then read null and the late result is ignored.
    explicit HistoryBrowser(QWidget* owner) : QObject(owner), window(owner) {}

    QWidget* window;
    QLineEdit* search = nullptr;
    QListWidget* list = nullptr;
    QLabel* note = nullptr;
    QList<QPushButton*> entry_buttons;  // those that need a chosen entry
    // Each new search starts a new generation; pages of an older one that
    // arrive late are dropped.
    int generation = 0;
    // Set while a page request is out and cleared in add_page, so scroll events during a fetch do
    // not ask for the same page twice.
    bool fetching = false;
    bool more = false;  // the last page was full: there may be older entries

protected:
    // The arrows move through the list while the user types in the search.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == search && event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
                key == Qt::Key_PageDown) {
                // Returning true after forwarding keeps the search field from handling the same
                // key as well.
                QApplication::sendEvent(list, event);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// Yields 0 when no row is current; every action returns early on 0.
qint64 chosen_id(const HistoryBrowser& browser) {
    const QListWidgetItem* item = browser.list->currentItem();
    return item != nullptr ? item->data(Qt::UserRole).toLongLong() : 0;
}

// Two lines, each cut to the list's width: a long prompt would otherwise
// widen every row and give the list a sideways scroll bar.
QString row_text(const HistoryRow& row, const QFontMetrics& metrics, int width) {
    // The heading is the local start time, two blanks, then the prompt; the answer's first line
    // goes on the second line.
    const QString heading = row.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
                            QStringLiteral("  ") + row.prompt;
    return metrics.elidedText(heading, Qt::ElideRight, width) + QLatin1Char('\n') +
           metrics.elidedText(row.first_line, Qt::ElideRight, width);
}

// Three cases: rows present gives an empty, hidden note; no rows with non-blank search text gives
// the no-match text; no rows with a blank search gives the no-history text. An empty list also
// disables the entry buttons, clear included.
void show_state(HistoryBrowser& browser) {
    const bool empty = browser.list->count() == 0;
    const bool searching = !browser.search->text().trimmed().isEmpty();
    browser.note->setText(!empty      ? QString()
                          : searching ? QStringLiteral("没有找到匹配的记录")
                                      : QStringLiteral("还没有历史记录"));
    browser.note->setVisible(empty);
    for (QPushButton* button : browser.entry_buttons) button->setEnabled(!empty);
}

void fetch_page(HistoryBrowser& browser, bool first);

void add_page(HistoryBrowser& browser, const std::vector<HistoryRow>& rows, bool first) {
    QListWidget* list = browser.list;
    // Updates stay off while a whole page is inserted, so the list repaints once instead of once
    // per row.
    list->setUpdatesEnabled(false);
    // A first page belongs to a new search, so it replaces whatever was listed.
    if (first) list->clear();
    // With a 500-pixel viewport, 500 - 64 - 24 leaves 412 pixels for each text line.
    const int text_width = list->viewport()->width() - kThumbnailSize - 24;
    for (const HistoryRow& row : rows) {
        auto* item = new QListWidgetItem(row_text(row, list->fontMetrics(), text_width), list);
        item->setData(Qt::UserRole, row.id);
        item->setToolTip(row.prompt);
        if (!row.picture.isNull()) {
            item->setIcon(QIcon(QPixmap::fromImage(row.picture)));
        }
    }
    list->setUpdatesEnabled(true);
    // Only a fresh list gets a current row, so Enter and the buttons act at once; appended pages
    // leave the user's choice where it is.
    if (first && list->count() > 0) list->setCurrentRow(0);
    browser.fetching = false;
    // A full page of 50 rows sets more; a page of 37 clears it, and scrolling to the end then asks
    // for nothing.
    browser.more = static_cast<int>(rows.size()) == kHistoryPageSize;
    show_state(browser);
    // A tall window shows more than a page: fill it, or the list could never
    // be scrolled to ask for the next one.
    if (browser.more && list->verticalScrollBar()->maximum() == 0) fetch_page(browser, false);
}

// A first page starts a new generation and always goes out. A later page is refused while one is
// in flight, after a short page, or on an empty list, which has no last id to page from.
void fetch_page(HistoryBrowser& browser, bool first) {
    // Without a history keeper nothing is fetched, and the list stays as it was.
    if (!history) return;
    if (first) {
        ++browser.generation;
    } else if (browser.fetching || !browser.more || browser.list->count() == 0) {
        return;
    }
    browser.fetching = true;
    // 0 as the bound means a first page; otherwise the id of the bottom row.
    const qint64 before =
        first ? 0 : browser.list->item(browser.list->count() - 1)->data(Qt::UserRole).toLongLong();
    QPointer<HistoryBrowser> target(&browser);
    history->find(
        browser.search->text(), kHistoryPageSize, before,
        [target, generation = browser.generation, first](const std::vector<HistoryRow>& rows) {
            if (target && target->generation == generation) {
                add_page(*target, rows, first);
            }
        });
}

void refresh(HistoryBrowser& browser) { fetch_page(browser, /*first=*/true); }

// Loads the full entry from the keeper and replays it in a result window; an entry that cannot be
// loaded opens nothing.
void on_open(HistoryBrowser& browser) {
    const qint64 id = chosen_id(browser);
    if (id == 0 || !history) return;
    history->load(id, [](const std::optional<HistoryEntry>& entry) {
        if (entry) display_history_entry(*entry);
    });
}

void on_copy(HistoryBrowser& browser) {
    const qint64 id = chosen_id(browser);
    if (id == 0 || !history) return;
    // As the result window copies: the transcript and one line feed.
    history->load(id, [](const std::optional<HistoryEntry>& entry) {
        if (entry) QGuiApplication::clipboard()->setText(entry->transcript + QLatin1Char('\n'));
    });
}

void on_delete(HistoryBrowser& browser) {
    const qint64 id = chosen_id(browser);
    if (id == 0 || !history) return;
    // Gone from the list at once; the next entry takes its place.
    const int row = browser.list->currentRow();
    delete browser.list->takeItem(row);
    // Deleting row 4 of 5 leaves 4 rows and selects row 3; deleting the only row gives -1, which
    // leaves no row current.
    browser.list->setCurrentRow(std::min(row, browser.list->count() - 1));
    show_state(browser);
    history->remove(id);
}

// Asks first, through a box that open() shows without blocking; No is the default, so a stray
// Enter keeps the history. WA_DeleteOnClose frees the box once it is answered.
void on_clear(HistoryBrowser& browser) {
    if (!history || browser.list->count() == 0) return;
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("清空历史记录"),
                                QStringLiteral("确定要删除全部历史记录吗？删除后无法恢复。"),
                                QMessageBox::Yes | QMessageBox::No, browser.window);
    box->setObjectName(QStringLiteral("clear_history_box"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<HistoryBrowser> target(&browser);
    // The browser is the connection's context and is checked again, since the window can close
    // before the answer and the keeper can finish after it.
    QObject::connect(box, &QMessageBox::finished, &browser, [target](int answer) {
        if (answer != QMessageBox::Yes || !target || !history) return;
        history->remove_all([target] {
            // Refreshing starts a new first page, which shows the empty-state note once the store
            // is cleared.
            if (target) refresh(*target);
        });
    });
    box->open();
}

QPushButton* add_button(QHBoxLayout* row, const QString& caption, const char* name,
                        QWidget* window) {
    QPushButton* button = make_button(caption, name, window);
    // The focus stays in the list or the search, where the keys act.
    button->setFocusPolicy(Qt::TabFocus);
    row->addWidget(button);
    return button;
}

struct HistoryButtons {
    QPushButton* open;
    QPushButton* copy;
    QPushButton* remove;
    QPushButton* clear;
    QPushButton* close;
};

// Wires each signal to the same handful of actions; the browser or the window is every
// connection's context, so all of them end with the window.
void connect_history_window(HistoryBrowser* browser, QWidget* window,
                            const HistoryButtons& buttons) {
    QObject::connect(browser->search, &QLineEdit::textChanged, browser,
                     [browser] { refresh(*browser); });
    QObject::connect(browser->list->verticalScrollBar(), &QScrollBar::valueChanged, browser,
                     [browser](int value) {
                         // Reaching the bottom of the scroll range asks for the next page;
                         // fetch_page itself ignores repeats while a page is still in flight.
                         if (value >= browser->list->verticalScrollBar()->maximum()) {
                             fetch_page(*browser, /*first=*/false);
                         }
                     });
    QObject::connect(browser->list, &QListWidget::itemActivated, browser,
                     [browser] { on_open(*browser); });
    QObject::connect(buttons.open, &QPushButton::clicked, browser,
                     [browser] { on_open(*browser); });
    QObject::connect(buttons.copy, &QPushButton::clicked, browser,
                     [browser] { on_copy(*browser); });
    QObject::connect(buttons.remove, &QPushButton::clicked, browser,
                     [browser] { on_delete(*browser); });
    QObject::connect(buttons.clear, &QPushButton::clicked, browser,
                     [browser] { on_clear(*browser); });
    // Close and Escape only close the window; the keeper is not told.
    QObject::connect(buttons.close, &QPushButton::clicked, window, &QWidget::close);
    // Enter opens from the search as well; the list's own Enter is its
    // itemActivated. Delete belongs to the list only: in the search it
    // deletes characters.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(key, browser->search);
        shortcut->setContext(Qt::WidgetShortcut);
        QObject::connect(shortcut, &QShortcut::activated, browser,
                         [browser] { on_open(*browser); });
    }
    auto* delete_key = new QShortcut(Qt::Key_Delete, browser->list);
    delete_key->setContext(Qt::WidgetShortcut);
    QObject::connect(delete_key, &QShortcut::activated, browser,
                     [browser] { on_delete(*browser); });
    // Escape closes from any widget in the window, unlike the Enter and Delete shortcuts, which
    // act only in their own widget.
    QObject::connect(new QShortcut(Qt::Key_Escape, window), &QShortcut::activated, window,
                     &QWidget::close);
}

void build_history_window(HistoryBrowser* browser, QWidget* window) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(10);

    // With history turned off the list still shows what was stored earlier; the label only warns
    // that new analyses are not saved.
    if (!load_history_settings().enabled) {
        auto* off = new QLabel(
            QStringLiteral("历史记录已关闭，新的分析不会被保存（可在“设置”中开启）。"), window);
        off->setObjectName(QStringLiteral("history_off_label"));
        off->setWordWrap(true);
        layout->addWidget(off);
    }

    browser->search = new QLineEdit(window);
    browser->search->setObjectName(QStringLiteral("history_search"));
    browser->search->setPlaceholderText(QStringLiteral("搜索提示词和回答"));
    browser->search->setClearButtonEnabled(true);
    // Needed for the arrow keys to reach the list while the focus stays in the search field.
    browser->search->installEventFilter(browser);
    layout->addWidget(browser->search);

    browser->list = new QListWidget(window);
    browser->list->setObjectName(QStringLiteral("history_list"));
    browser->list->setIconSize(QSize(kThumbnailSize, kThumbnailSize));
    // Every row has two lines and the same icon size, so the list can skip measuring each row.
    browser->list->setUniformItemSizes(true);
    browser->list->setTextElideMode(Qt::ElideRight);
    // Together with the elided row text, no row can be wider than the viewport.
    browser->list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    browser->list->setSpacing(2);
    layout->addWidget(browser->list, 1);

    browser->note = new QLabel(window);
    browser->note->setObjectName(QStringLiteral("history_note"));
    browser->note->setAlignment(Qt::AlignCenter);
    browser->note->hide();
    layout->addWidget(browser->note);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    QPushButton* open = add_button(row, QStringLiteral("打开(Enter)"), "open_entry_button", window);
    QPushButton* copy = add_button(row, QStringLiteral("复制"), "copy_entry_button", window);
    QPushButton* remove =
        add_button(row, QStringLiteral("删除(Delete)"), "delete_entry_button", window);
    QPushButton* clear = add_button(row, QStringLiteral("清空"), "clear_history_button", window);
    row->addStretch(1);
    QPushButton* close = add_button(row, QStringLiteral("关闭(Esc)"), "close_button", window);
    layout->addLayout(row);
    // Close is left out, so it stays usable when the list is empty.
    browser->entry_buttons = {open, copy, remove, clear};
    connect_history_window(browser, window, {open, copy, remove, clear, close});
}

}  // namespace

// Only a visible window named history_window is reused; a hidden one is passed over and a new
// window is built. The first page is requested before the window is shown, and the focus goes to
// the search so typing filters at once.
QWidget* show_history_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("history_window") && widget->isVisible()) {
            widget->raise();
            widget->activateWindow();
            return widget;
        }
    }
    QWidget* window =
        make_window(root, QStringLiteral("历史记录"), "history_window", Stacking::normal);
    auto* browser = new HistoryBrowser(window);
    build_history_window(browser, window);
    window->resize(560, 640);
    refresh(*browser);
    show_on_screen(window, pointer_screen(), /*activate=*/true);
    browser->search->setFocus();
    return window;
}

}  // namespace orvelle
