// The history window on a real display: the kept analyses newest first, the
// search as the user types, the keys, opening, copying, deleting, clearing.
#include "history_fixture.h"

#include "../windows/window_fixture.h"
#include "history/history_keeper.h"
#include "process/process_state.h"
#include "windows/history_window.h"
#include "windows/transcript_view.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QTest>

#include <algorithm>
#include <set>

namespace orvelle {
namespace {

using namespace test;

// Base timestamp for every seeded entry; the set-up entries are spaced 60'000 apart from it and
// the paged test's entries start 3'600'000 after it, so those come later than all three.
constexpr qint64 kSomeDay = 1'765'000'000'000;

// Seeds three entries straight into the store file before any HistoryKeeper exists, so the window
// starts from what is already on disk.
class HistoryWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // This store is a local that is destroyed when SetUp ends, before the keeper opens the
        // same file below.
        HistoryStore store(folder_.file_path(kHistoryFile));
        const struct {
            const char* prompt;
            const char* answer;
        } kept[] = {
            {"识别图中的文字", "## 今天天气很好\n适合出门。"},
            {"Explain this code", "It prints Hello World."},
            {"翻译成英文", "The meeting moved to 3 pm."},
        };
        // Each entry's time is kSomeDay plus ids_.size() * 60'000 taken before the push, so the
        // entries are 0, 60'000 and 120'000 past kSomeDay, oldest first.
        for (const auto& k : kept) {
            HistoryEntry entry =
                sample_entry(QString::fromUtf8(k.prompt), QString::fromUtf8(k.answer),
                             kSomeDay + static_cast<qint64>(ids_.size()) * 60'000);
            // A solid 160x90 picture is saved as PNG into entry.thumbnail through a QBuffer, which
            // gives each row the icon checked below.
            QImage picture(160, 90, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            QBuffer buffer(&entry.thumbnail);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, "png");
            // A cap of 1 << 30 bytes is far above three tiny entries, so adding never has to drop
            // one.
            ASSERT_EQ(store.add(entry, qint64{1} << 30), StoreStatus::ok);
            ids_.push_back(entry.id);
        }
        // Created only after the seeding store is gone.
        history = std::make_unique<HistoryKeeper>(folder_.file_path(kHistoryFile));
    }

    void TearDown() override {
        WindowTest::TearDown();
        history.reset();
    }

    // Shows the window and waits for its list to be filled.
    QWidget* open_history(int expected_rows) {
        // A second call hands back the already open window, as the first test checks.
        QWidget* window = show_history_window();
        list_ = find_widget<QListWidget>(window, QStringLiteral("history_list"));
        search_ = find_widget<QLineEdit>(window, QStringLiteral("history_search"));
        // The list fills asynchronously, so this waits up to 5 s for the exact row count; EXPECT
        // lets the test go on and fail later with detail.
        EXPECT_TRUE(wait_until([&] { return list_->count() == expected_rows; }, 5s));
        return window;
    }

    // Rows keep their entry id under Qt::UserRole; the ids are read top to bottom.
    std::vector<qint64> listed_ids() const {
        std::vector<qint64> ids;
        for (int row = 0; row < list_->count(); ++row) {
            ids.push_back(list_->item(row)->data(Qt::UserRole).toLongLong());
        }
        return ids;
    }

    // Waits for the keeper's pending writes, then counts with a fresh store on the file, so the
    // number is what is on disk.
    int stored_count() const {
        history->wait_idle();
        return HistoryStore(folder_.file_path(kHistoryFile)).count();
    }

    std::vector<qint64> ids_;  // oldest first
    QListWidget* list_ = nullptr;
    QLineEdit* search_ = nullptr;
};

TEST_F(HistoryWindowTest, ListsNewestFirstSearchesAsTheUserTypesAndOpensWithEnter) {
    QWidget* window = open_history(3);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("历史记录"));
    // Newest first is the reverse of the insertion order held in ids_.
    EXPECT_EQ(listed_ids(), (std::vector<qint64>{ids_[2], ids_[1], ids_[0]}));
    EXPECT_EQ(show_history_window(), window) << "one history window at a time";
    // Time, prompt, and the answer's first line without its Markdown marks.
    const QString oldest = list_->item(2)->text();
    EXPECT_TRUE(oldest.contains(QStringLiteral("识别图中的文字"))) << oldest.toStdString();
    EXPECT_TRUE(oldest.endsWith(QStringLiteral("\n今天天气很好"))) << oldest.toStdString();
    EXPECT_FALSE(list_->item(2)->icon().isNull());

    // The empty search string must bring back the full list, and the note is expected only when
    // nothing matches.
    const struct {
        const char* typed;
        std::vector<qint64> listed;
        const char* note;  // shown when nothing is listed
    } searches[] = {
        {"天气", {ids_[0]}, ""},
        {"hello world", {ids_[1]}, ""},
        {"3 pm", {ids_[2]}, ""},
        {"没有这段话", {}, "没有找到匹配的记录"},
        {"", {ids_[2], ids_[1], ids_[0]}, ""},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.typed);
        // Clearing first makes each typed string a whole new search instead of an addition to the
        // last one.
        search_->clear();
        type_text(search_, QString::fromUtf8(s.typed));
        EXPECT_TRUE(wait_until([&] { return listed_ids() == s.listed; }, 5s));
        auto* note = find_widget<QLabel>(window, QStringLiteral("history_note"));
        // A hidden note counts as empty text.
        EXPECT_EQ(note->isVisible() ? note->text() : QString(), QString::fromUtf8(s.note));
    }

    // The arrows move through the list while the keyboard is in the search;
    // Enter opens the entry in a result window, Markdown rendered.
    ASSERT_TRUE(activate(window));
    search_->setFocus();
    // Up and Down typed in the search field move the list's current row, from 2 back to 1 here.
    QTest::keyClick(search_, Qt::Key_Down);
    QTest::keyClick(search_, Qt::Key_Down);
    EXPECT_EQ(list_->currentRow(), 2);
    QTest::keyClick(search_, Qt::Key_Up);
    EXPECT_EQ(list_->currentRow(), 1);
    // Down in the list reaches row 2, the oldest entry, whose answer is the Markdown one that
    // Return then opens.
    QTest::keyClick(list_, Qt::Key_Down);
    QTest::keyClick(search_, Qt::Key_Return);
    QWidget* result = wait_for_window(QStringLiteral("result_window"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(transcript_of(result), QStringLiteral("## 今天天气很好\n适合出门。"));
    EXPECT_FALSE(view_of(result)->toPlainText().contains(u'#')) << "rendered, not raw";

    ASSERT_TRUE(activate(window));
    // Escape closes the window; the wait checks that no history window remains.
    QTest::keyClick(list_, Qt::Key_Escape);
    EXPECT_TRUE(
        wait_until([] { return open_window(QStringLiteral("history_window")) == nullptr; }));
}

// A long history comes a page at a time: the next once the list is scrolled
// (or arrowed) to its end, until the oldest entry.
TEST_F(HistoryWindowTest, ALongHistoryComesAPageAtATimeAsTheListIsScrolled) {
    {
        HistoryStore store(folder_.file_path(kHistoryFile));
        // With the three set-up entries this makes 2 * kHistoryPageSize + 10, for example 60 when
        // the page size is 25: pages end at 25, 50, then 60.
        for (int i = 0; i < 2 * kHistoryPageSize + 7; ++i) {
            HistoryEntry entry = sample_entry(QStringLiteral("第 %1 个").arg(i),
                                              QStringLiteral("回答"), kSomeDay + 3'600'000 + i, 10);
            ASSERT_EQ(store.add(entry, qint64{1} << 30), StoreStatus::ok);
        }
    }
    const int all = 2 * kHistoryPageSize + 10;
    QWidget* window = open_history(kHistoryPageSize);
    // The pause shows that no further page arrives without being asked for.
    QTest::qWait(300);
    EXPECT_EQ(list_->count(), kHistoryPageSize) << "only the first page until asked";
    ASSERT_TRUE(activate(window));
    list_->setFocus();
    // End on the last row reaches the list's end, which asks for the next page.
    list_->setCurrentRow(list_->count() - 1);
    QTest::keyClick(list_, Qt::Key_End);
    EXPECT_TRUE(wait_until([&] { return list_->count() == 2 * kHistoryPageSize; }, 5s));
    QTest::keyClick(list_, Qt::Key_End);
    EXPECT_TRUE(wait_until([&] { return list_->count() == all; }, 5s));
    const std::vector<qint64> listed = listed_ids();
    // The listed ids, read in reverse, must be ascending, so the list runs from the largest id
    // down across pages.
    EXPECT_TRUE(std::is_sorted(listed.rbegin(), listed.rend()));
    // Pages must not repeat an entry.
    EXPECT_EQ(std::set<qint64>(listed.begin(), listed.end()).size(), listed.size());
    EXPECT_EQ(listed.back(), ids_[0]);
}

TEST_F(HistoryWindowTest, DeletesWithTheKeyCopiesAndClearsAllOnlyOnceConfirmed) {
    QWidget* window = open_history(3);
    ASSERT_TRUE(activate(window));
    list_->setFocus();
    // Row 1 is the middle entry, ids_[1]; after it goes, ids_[0] moves up into row 1.
    list_->setCurrentRow(1);
    QTest::keyClick(list_, Qt::Key_Delete);
    ASSERT_TRUE(wait_until([&] { return list_->count() == 2; }, 5s));
    EXPECT_EQ(listed_ids(), (std::vector<qint64>{ids_[2], ids_[0]}));
    EXPECT_EQ(list_->currentRow(), 1) << "the next entry takes the deleted one's place";
    EXPECT_EQ(stored_count(), 2);
    // Delete in the search deletes characters, not entries.
    type_text(search_, QStringLiteral("ab"));
    // After typing "ab", Home then Delete removes only the "a".
    QTest::keyClick(search_, Qt::Key_Home);
    QTest::keyClick(search_, Qt::Key_Delete);
    EXPECT_EQ(search_->text(), QStringLiteral("b"));
    search_->clear();
    // Emptying the search must bring back both remaining rows.
    ASSERT_TRUE(wait_until([&] { return list_->count() == 2; }, 5s));

    // Row 0 is now ids_[2]; its answer is copied with a trailing newline.
    list_->setCurrentRow(0);
    button(window, "copy_entry_button")->click();
    EXPECT_TRUE(wait_until(
        [] {
            return read_clipboard_while_serving() == QStringLiteral("The meeting moved to 3 pm.\n");
        },
        5s))
        << read_clipboard_while_serving().toStdString();

    // The No answer must leave both entries stored; only the Yes that follows clears them.
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        button(window, "clear_history_button")->click();
        auto* box =
            qobject_cast<QMessageBox*>(wait_for_window(QStringLiteral("clear_history_box")));
        ASSERT_NE(box, nullptr);
        box->button(answer)->click();
        if (answer == QMessageBox::No) {
            EXPECT_EQ(stored_count(), 2);
        }
    }
    // Once cleared, the list is empty, the note shows the empty-history text, and delete is
    // disabled because no entry is left.
    ASSERT_TRUE(wait_until([&] { return list_->count() == 0; }, 5s));
    EXPECT_EQ(stored_count(), 0);
    EXPECT_EQ(find_widget<QLabel>(window, QStringLiteral("history_note"))->text(),
              QStringLiteral("还没有历史记录"));
    EXPECT_FALSE(button(window, "delete_entry_button")->isEnabled());
}

}  // namespace
}  // namespace orvelle
