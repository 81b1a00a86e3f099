// The history's own thread: entries written in order without the UI thread
// waiting, the user's settings obeyed, a locked file tried again later.
#include "history_fixture.h"

#include "history/history_keeper.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QThread>

namespace orvelle {
namespace {

using namespace test;

// record returns a handle and calls back with the new id. The follow-up is queued on that handle
// before the first write, so the keeper has to apply it to the entry that write creates.
TEST(HistoryKeeperTest, AFollowUpQueuedBeforeTheFirstWriteUpdatesThatEntry) {
    TempResourceFolder folder;
    HistoryKeeper keeper(folder.file_path(kHistoryFile));
    qint64 told_id = 0;
    QThread* told_on = nullptr;
    const SharedEntryHandle entry =
        keeper.record(sample_analysis(QStringLiteral("第一个回答")), [&](qint64 id) {
            told_id = id;
            told_on = QThread::currentThread();
        });
    // Queued at once, before the keeper has written anything.
    keeper.record_follow_up(entry, QStringLiteral("第一个回答\nUser: 还有呢？\n\nAI: 没有了。\n"),
                            {{QStringLiteral("system"), QStringLiteral("第一个回答")},
                             {QStringLiteral("user"), QStringLiteral("还有呢？")},
                             {QStringLiteral("assistant"), QStringLiteral("没有了。")}},
                            Ending::whole);
    // wait_idle covers the writes; the id callback is awaited separately with wait_until, and it
    // has to arrive on the application's thread.
    keeper.wait_idle();
    ASSERT_TRUE(wait_until([&] { return told_id != 0; }, 5s));
    EXPECT_EQ(told_on, QCoreApplication::instance()->thread());

    HistoryStore store(folder.file_path(kHistoryFile));
    const std::optional<HistoryEntry> kept = store.load(told_id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->follow_ups(), 1);
    EXPECT_TRUE(kept->transcript.endsWith(QStringLiteral("AI: 没有了。\n")));
    // The thumbnail is a small PNG of the image, the image as it was sent.
    const QImage thumbnail = QImage::fromData(kept->thumbnail, "png");
    // The 800 × 400 image is scaled to 128 × 64: the width becomes 128 and the 2:1 ratio is kept.
    EXPECT_EQ(thumbnail.size(), QSize(128, 64));
    // The stored PNG is exactly the bytes the analysis carried, not a re-encoding of its image.
    EXPECT_EQ(kept->png, QByteArray("\x89PNG not really", 15));
}

// config.json is rewritten between recordings without recreating the keeper, so the settings in
// force at each record decide what is kept.
TEST(HistoryKeeperTest, TheUsersSettingsDecideWhatIsKept) {
    TempResourceFolder folder;
    HistoryKeeper keeper(folder.file_path(kHistoryFile));
    folder.write(QStringLiteral("config.json"), R"({"history": false})");
    // With "history" false, this analysis leaves no row at all.
    keeper.record(sample_analysis(QStringLiteral("不保存")));
    keeper.wait_idle();
    folder.write(QStringLiteral("config.json"), R"({"history_images": false})");
    // With "history_images" false, only the text is kept: both png and thumbnail come back empty.
    keeper.record(sample_analysis(QStringLiteral("只保存文字")));
    keeper.wait_idle();

    HistoryStore store(folder.file_path(kHistoryFile));
    const std::vector<HistoryRow> rows = store.find({}, 10);
    // One row: the analysis recorded under "history" false was not written.
    ASSERT_EQ(rows.size(), 1U);
    const std::optional<HistoryEntry> kept = store.load(rows[0].id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->transcript, QStringLiteral("只保存文字"));
    EXPECT_TRUE(kept->png.isEmpty());
    EXPECT_TRUE(kept->thumbnail.isEmpty());
}

TEST(HistoryKeeperTest, ALockedFileIsTriedAgainLaterWithOneLineWhileTheCallerGoesOn) {
    TempResourceFolder folder;
    const QString path = folder.file_path(kHistoryFile);
    { HistoryStore create(path); }
    const RawDatabase other = open_raw(path);
    // An exclusive transaction on a second connection blocks the keeper's writes until the COMMIT
    // below.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    QStringList lines;
    lines += stdout_lines([&] {
        // The keeper retries every 100 ms. It lives inside the lambda, so everything it prints is
        // captured and it is destroyed before the lines are checked.
        HistoryKeeper keeper(path, /*retry_ms=*/100);
        keeper.record(sample_analysis(QStringLiteral("等待写入")));
        // Some retries go by, told once.
        QThread::msleep(1500);
        ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        keeper.wait_idle();
    });
    // Exactly two lines: one when the lock is first met, one when the waiting write finally goes
    // through.
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("History database is locked by another program")));
    EXPECT_EQ(lines[1],
              QStringLiteral("History database is free again; the waiting change is written"));
    HistoryStore store(path);
    // The search finds the entry once, so the retries did not write it more than once.
    EXPECT_EQ(store.find(QStringLiteral("等待写入"), 10).size(), 1U);
}

}  // namespace
}  // namespace orvelle
