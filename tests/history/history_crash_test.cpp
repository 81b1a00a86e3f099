// The history file survives the program being killed at any moment while it
// writes, and a disk that is full: it always passes SQLite's own integrity
// check, and holds every entry whose write had returned.
#include "history_fixture.h"

#include "history/history_store.h"
#include "support/temp_resource_folder.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <QProcess>
#include <QThread>

#include <sys/resource.h>
#include <csignal>
#include <random>
#include <set>

namespace orvelle {
namespace {

using namespace test;

std::set<qint64> ids_in(sqlite3* db) {
    std::set<qint64> ids;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id FROM entries WHERE EXISTS "
                       "(SELECT 1 FROM images WHERE images.id = entries.id)",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.insert(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return ids;
}

void expect_intact(const QString& path) {
    const RawDatabase db = open_raw(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(query_text(db.get(), "PRAGMA integrity_check"), "ok");
    // The full-text index agrees with the entries.
    EXPECT_EQ(
        sqlite3_exec(db.get(), "INSERT INTO entries_text(entries_text) VALUES('integrity-check')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

TEST(HistoryCrash, KilledAtRandomMomentsTheFileIsWholeAndHoldsEveryReturnedWrite) {
    TempResourceFolder folder;
    const QString path = folder.file_path(kHistoryFile);
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> moment_us(0, 40'000);
    constexpr int kKills = 300;
    int written_in_all = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        QProcess writer;
        writer.setWorkingDirectory(folder.path());
        writer.start(QStringLiteral(ORVELLE_HISTORY_WRITER), {QStringLiteral("loop")});
        ASSERT_TRUE(writer.waitForStarted(10000));
        ASSERT_TRUE(wait_until([&] { return writer.canReadLine(); }, 20s)) << "never started";
        QThread::usleep(static_cast<unsigned long>(moment_us(random)));
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished(10000));
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << "it stopped before the kill";

        std::set<qint64> returned;
        for (const QByteArray& line : writer.readAllStandardOutput().split('\n')) {
            if (line.startsWith("written ")) returned.insert(line.mid(8).toLongLong());
        }
        written_in_all += static_cast<int>(returned.size());
        expect_intact(path);
        const RawDatabase db = open_raw(path);
        const std::set<qint64> present = ids_in(db.get());
        for (const qint64 id : returned) {
            ASSERT_TRUE(present.count(id) == 1) << "entry " << id << " was written, then lost";
        }
        if (HasFatalFailure()) return;
        // Kept small, so every round reads the file whole: emptied now and then
        // through the store, which then meets the next kill's leftovers.
        if (present.size() > 150) {
            HistoryStore store(path);
            ASSERT_EQ(store.remove_all(), StoreStatus::ok);
        }
    }
    // The kills came while entries were being written, not before the first.
    EXPECT_GT(written_in_all, kKills);
}

TEST(HistoryCrash, AFullDiskLosesThatEntryWithOneLineAndNothingElse) {
    TempResourceFolder folder;
    const QString path = folder.file_path(kHistoryFile);
    std::vector<qint64> earlier;
    {
        HistoryStore store(path);
        for (int i = 0; i < 3; ++i) {
            HistoryEntry entry = sample_entry(QStringLiteral("早先的"), QStringLiteral("回答"),
                                              1'765'000'000'000 + i, 20'000);
            ASSERT_EQ(store.add(entry, qint64{1} << 30), StoreStatus::ok);
            earlier.push_back(entry.id);
        }
    }
    // No file of the process may grow past 512 KiB: the 3 MB image cannot
    // be written, as on a full disk.
    const auto run_writer = [&](qsizetype png_bytes) {
        QProcess writer;
        writer.setWorkingDirectory(folder.path());
        writer.setChildProcessModifier([] {
            rlimit limit{512 * 1024, 512 * 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
            // A write past the limit then fails with EFBIG instead of the
            // process being killed.
            std::signal(SIGXFSZ, SIG_IGN);
        });
        writer.start(QStringLiteral(ORVELLE_HISTORY_WRITER),
                     {QStringLiteral("one"), QString::number(png_bytes)});
        EXPECT_TRUE(writer.waitForFinished(30000));
        EXPECT_EQ(writer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
        return QString::fromUtf8(writer.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    };

    const QStringList lines = run_writer(3 * 1024 * 1024);
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("History: the analysis not saved, the disk is full")))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], QStringLiteral("done"));  // and the program went on
    expect_intact(path);
    {
        const RawDatabase db = open_raw(path);
        EXPECT_EQ(query_text(db.get(), "SELECT count(*) FROM entries"), "3");
        const std::set<qint64> present = ids_in(db.get());
        EXPECT_EQ(present, std::set<qint64>(earlier.begin(), earlier.end()));
    }
    // Under the same limit, an entry that fits is written as usual.
    EXPECT_EQ(run_writer(10'000), QStringList{QStringLiteral("done")});
    expect_intact(path);
    EXPECT_EQ(query_text(open_raw(path).get(), "SELECT count(*) FROM entries"), "4");
}

}  // namespace
}  // namespace orvelle
