// The history file: entries written, updated, found in Chinese and English,
// deleted, kept under the size cap; a damaged file set aside, an old file
// brought up to date, a newer one left alone.
#include "history_fixture.h"

#include "history/history_keeper.h"
#include "history/history_store.h"
#include "support/captured_output.h"
#include "support/temp_resource_folder.h"
#include "vision/vision_client.h"

#include <gtest/gtest.h>
#include <QFile>

#include <algorithm>

namespace orvelle {
namespace {

using namespace test;

// A cap of 2^40 bytes, far above any entry here, so no test is ever trimmed by accident.
constexpr qint64 kNoCap = qint64{1} << 40;
// One day in milliseconds; entries are started days apart so that newest-first order is plain to
// see.
constexpr qint64 kDay = 24 * 3600 * 1000;
constexpr qint64 kSomeDay = 1'765'000'000'000;  // December 2025

std::vector<qint64> ids_of(const std::vector<HistoryRow>& rows) {
    std::vector<qint64> ids;
    for (const HistoryRow& row : rows) ids.push_back(row.id);
    return ids;
}

// Images and thumbnails of entries that are gone: none may stay behind, as
// the cap no longer counts them.
std::string orphan_pictures(const QString& path) {
    const RawDatabase db = open_raw(path);
    // Counts images and thumbnails whose id has no entry; "0" means every deletion took both kinds
    // of picture.
    return query_text(db.get(),
                      "SELECT (SELECT count(*) FROM images WHERE id NOT IN (SELECT id FROM "
                      "entries)) + (SELECT count(*) FROM thumbnails WHERE id NOT IN (SELECT id "
                      "FROM entries))");
}

// Each test gets its own temporary folder, and path() is the history file inside it.
class HistoryStoreTest : public ::testing::Test {
protected:
    QString path() const { return folder.file_path(kHistoryFile); }

    // The entry is taken by value, and add fills in its id, which is returned. A failure is
    // reported with last_error, but the test carries on.
    qint64 add(HistoryStore& store, HistoryEntry entry, qint64 cap = kNoCap) {
        EXPECT_EQ(store.add(entry, cap), StoreStatus::ok) << store.last_error().toStdString();
        return entry.id;
    }

    TempResourceFolder folder;
};

TEST_F(HistoryStoreTest, AnEntryIsWrittenUpdatedAndReadBackAfterReopening) {
    const HistoryEntry written = sample_entry(
        QStringLiteral("描述这张图片"), QStringLiteral("# 标题\n\n一只猫坐在窗台上。"), kSomeDay);
    qint64 id = 0;
    {
        HistoryStore store(path());
        ASSERT_TRUE(store.is_open());
        id = add(store, written);
        ASSERT_GT(id, 0);
        // The follow-up answer ends with the cut note and the update passes Ending::cut; after
        // reopening, the entry reads back as cut.
        const Conversation longer = {
            {QStringLiteral("system"), written.transcript},
            {QStringLiteral("user"), QStringLiteral("猫是什么颜色？")},
            {QStringLiteral("assistant"), QStringLiteral("橘色。") + kCutNote},
        };
        const QString transcript =
            written.transcript + QStringLiteral("\nUser: 猫是什么颜色？\n\nAI: 橘色。\n");
        // The update replaces the transcript, the conversation and the ending of the same id.
        EXPECT_EQ(store.update(id, transcript, longer, Ending::cut, kNoCap), StoreStatus::ok);
    }
    // The first store is gone with its block, so every value below comes from the file.
    HistoryStore reopened(path());
    const std::optional<HistoryEntry> entry = reopened.load(id);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->started, written.started);
    EXPECT_EQ(entry->prompt, written.prompt);
    EXPECT_EQ(entry->model, QStringLiteral("glm-4v"));
    EXPECT_EQ(entry->png, written.png);
    EXPECT_EQ(entry->thumbnail, written.thumbnail);
    EXPECT_EQ(entry->ending, Ending::cut);
    EXPECT_TRUE(entry->transcript.endsWith(QStringLiteral("AI: 橘色。\n")));
    ASSERT_EQ(entry->conversation.size(), 3U);
    EXPECT_EQ(entry->conversation[1].content, QStringLiteral("猫是什么颜色？"));
    // Three messages (system, user, assistant) count as one follow-up.
    EXPECT_EQ(entry->follow_ups(), 1);

    const std::vector<HistoryRow> rows = reopened.find({}, 10);
    ASSERT_EQ(rows.size(), 1U);
    // The list shows the answer's first line without its Markdown marks.
    EXPECT_EQ(rows[0].first_line, QStringLiteral("标题"));
    EXPECT_EQ(rows[0].thumbnail, written.thumbnail);
    // Only one id exists, so the next id loads nothing.
    EXPECT_FALSE(reopened.load(id + 1).has_value());
}

// The entries are started a day apart, so the newest-first order is mixed, code, weather.
TEST_F(HistoryStoreTest, SearchFindsAnySubstringOfChineseOrEnglishNewestFirst) {
    HistoryStore store(path());
    const qint64 weather =
        add(store, sample_entry(QStringLiteral("识别图中的文字"),
                                QStringLiteral("今天天气很好，适合出门。"), kSomeDay));
    const qint64 code = add(store, sample_entry(QStringLiteral("Explain this code"),
                                                QStringLiteral("The function returns Hello "
                                                               "World_2 at 100% load."),
                                                kSomeDay + kDay));
    const qint64 mixed = add(
        store, sample_entry(QStringLiteral("翻译成英文"),
                            QStringLiteral("天气 report: sunny \"quoted\""), kSomeDay + 2 * kDay));

    const struct {
        const char* query;
        std::vector<qint64> found;
    } cases[] = {
        {"今天天气", {weather}},     // the index, Chinese
        {"天气", {mixed, weather}},  // two characters: a plain scan, newest first
        {"天", {mixed, weather}},    // one character
        {"hello world", {code}},     // case and the blank between words
        {"o Wor", {code}},           // any substring, not only words
        {"文字", {weather}},         // the prompt is searched too
        {"\"quoted\"", {mixed}},     // quotes are text, not query syntax
        {"100%", {code}},            // so is the scan's wildcard
        {"%", {code}},
        {"_2", {code}},
        {"_", {code}},
        {"。", {weather}},
        {"hE", {code}},  // one or two letters: either case still
        {"晴", {}},
        {"code OR 天气", {}},  // no query language: the words as typed
        {"NEAR(a b)", {}},
        {"天气晴朗", {}},
        {"  ", {mixed, code, weather}},  // blanks only: everything
    };
    // Each query is given a page of 10, more than the three entries, so paging never cuts a result
    // short.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids_of(store.find(QString::fromUtf8(c.query), 10)), c.found);
    }
    // A page, and the page after a row, for each way of searching.
    EXPECT_EQ(ids_of(store.find({}, 2)), (std::vector<qint64>{mixed, code}));
    // The third argument is the row the page starts after: after code, only weather is left.
    EXPECT_EQ(ids_of(store.find({}, 2, code)), std::vector<qint64>{weather});
    EXPECT_EQ(ids_of(store.find(QStringLiteral("天"), 1)), std::vector<qint64>{mixed});
    EXPECT_EQ(ids_of(store.find(QStringLiteral("天"), 1, mixed)), std::vector<qint64>{weather});
    // "rt: sun" occurs only in mixed, and the page starts after mixed, so nothing is found.
    EXPECT_EQ(ids_of(store.find(QStringLiteral("rt: sun"), 10, mixed)), std::vector<qint64>{});
    // A four-character query, searched after mixed, still reaches weather.
    EXPECT_EQ(ids_of(store.find(QStringLiteral("天气很好"), 10, mixed)),
              std::vector<qint64>{weather});
}

TEST_F(HistoryStoreTest, DeletedEntriesLeaveNothingBehindInTheIndexOrTheImages) {
    HistoryStore store(path());
    // 50'000-byte images make each entry's picture rows real data that a deletion has to remove.
    const qint64 first = add(
        store, sample_entry(QStringLiteral("p"), QStringLiteral("苹果和香蕉"), kSomeDay, 50'000));
    const qint64 second = add(store, sample_entry(QStringLiteral("p"), QStringLiteral("苹果和橙子"),
                                                  kSomeDay + 1, 50'000));
    ASSERT_EQ(store.remove(first), StoreStatus::ok);
    // The text both entries share now finds only the second.
    EXPECT_EQ(ids_of(store.find(QStringLiteral("苹果和"), 10)), std::vector<qint64>{second});
    // Text found only in the first entry is gone from the index too.
    EXPECT_TRUE(store.find(QStringLiteral("香蕉"), 10).empty());
    EXPECT_FALSE(store.load(first).has_value());

    ASSERT_EQ(store.remove_all(), StoreStatus::ok);
    // Count and stored bytes both drop to zero once everything is removed.
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(store.stored_bytes(), 0);
    EXPECT_TRUE(store.find(QStringLiteral("苹果和"), 10).empty());
    const RawDatabase raw = open_raw(path());
    // The images table is empty, and the full-text index's own integrity-check command then has to
    // succeed against the emptied entries.
    EXPECT_EQ(query_text(raw.get(), "SELECT count(*) FROM images"), "0");
    EXPECT_EQ(
        sqlite3_exec(raw.get(), "INSERT INTO entries_text(entries_text) VALUES('integrity-check')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
}

TEST_F(HistoryStoreTest, TheCapDropsTheOldestAndNeverTheEntryBeingWritten) {
    HistoryStore store(path());
    const HistoryEntry one =
        sample_entry(QStringLiteral("p"), QStringLiteral("a"), kSomeDay, 100'000);
    // Room for three such entries, not four.
    const qint64 cap = 3 * 100'000 + 3 * one.thumbnail.size() + 3 * 500;
    std::vector<qint64> ids;
    // Worked numbers: each entry has a 100'000-byte png and a 6'250-byte thumbnail, so cap =
    // 300'000 + 18'750 + 1'500 = 320'250. The fourth and fifth adds push the oldest out, leaving
    // ids[2], ids[3] and ids[4].
    for (int i = 0; i < 5; ++i) {
        ids.push_back(add(store,
                          sample_entry(QStringLiteral("p%1").arg(i), QStringLiteral("answer"),
                                       kSomeDay + i * kDay, 100'000),
                          cap));
    }
    // Newest first: the three latest entries remain.
    EXPECT_EQ(ids_of(store.find({}, 10)), (std::vector<qint64>{ids[4], ids[3], ids[2]}));
    EXPECT_LE(store.stored_bytes(), cap);
    EXPECT_EQ(orphan_pictures(path()), "0");
    // The oldest survivor still has its thumbnail, so trimming took only the dropped entries'
    // pictures.
    EXPECT_FALSE(store.load(ids[2])->thumbnail.isEmpty());

    // An update that makes the newest entry larger pushes out the oldest.
    const QString long_answer(30'000, QLatin1Char('x'));
    ASSERT_EQ(
        store.update(ids[4], long_answer, {{QStringLiteral("system"), QStringLiteral("answer")}},
                     Ending::whole, cap),
        StoreStatus::ok);
    // ids[4] stays even though it is the entry that grew.
    EXPECT_EQ(ids_of(store.find({}, 10)), (std::vector<qint64>{ids[4], ids[3]}));
    EXPECT_LE(store.stored_bytes(), cap);

    // An entry larger than the cap loses its image and is kept as text; one
    // whose text alone is larger is not written, and takes nothing with it.
    HistoryEntry big = sample_entry(QStringLiteral("big"), QStringLiteral("text"),
                                    kSomeDay + 9 * kDay, static_cast<int>(cap) + 1);
    // The add still succeeds, but the entry is kept without its png.
    ASSERT_EQ(store.add(big, cap), StoreStatus::ok);
    const std::optional<HistoryEntry> kept = store.load(big.id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->png.isEmpty());
    EXPECT_EQ(kept->transcript, QStringLiteral("text"));
    const int before = store.count();
    // Here the text alone is cap characters, and the png is only 10 bytes.
    HistoryEntry huge = sample_entry(QStringLiteral("huge"), QString(cap, QLatin1Char('y')),
                                     kSomeDay + 10 * kDay, 10);
    // too_large, and the count is unchanged, so no older entry was removed to try to fit it.
    EXPECT_EQ(store.add(huge, cap), StoreStatus::too_large);
    EXPECT_EQ(store.count(), before);

    // A lower cap, and the deletions the user makes, take the pictures too.
    ASSERT_EQ(store.trim(cap / 2), StoreStatus::ok);
    EXPECT_EQ(ids_of(store.find({}, 10)), (std::vector<qint64>{big.id}));
    EXPECT_EQ(orphan_pictures(path()), "0");
    ASSERT_EQ(store.remove_all(), StoreStatus::ok);
    EXPECT_EQ(orphan_pictures(path()), "0");
}

TEST_F(HistoryStoreTest, ADamagedFileIsKeptAsideWithOneLineAndANewOneStarts) {
    // Not a database at all, and a database whose first page was overwritten.
    const auto garbage = [&] {
        // 200 copies of a text line, so the file does not even begin with SQLite's header.
        folder.write(kHistoryFile, QByteArray("this is not a database, just text\n").repeated(200));
    };
    const auto broken_page = [&] {
        {
            HistoryStore store(path());
            add(store, sample_entry(QStringLiteral("p"), QStringLiteral("旧的回答"), kSomeDay));
        }
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(100);  // past the file header: the schema's own page
        // 2000 bytes of one value overwrite the page that holds the schema.
        file.write(QByteArray(2000, '\x5a'));
    };
    for (const auto& damage :
         {std::function<void()>(garbage), std::function<void()>(broken_page)}) {
        // Each round starts without the file and without its .damaged copy, so the copy checked
        // below holds only this round's bytes.
        QFile::remove(path() + QStringLiteral(".damaged"));
        QFile::remove(path());
        damage();
        // Read before the store opens the file, to compare with the copy set aside.
        const QByteArray damaged_bytes = folder.read(kHistoryFile);

        std::unique_ptr<HistoryStore> store;
        // Both the constructor and a search run inside the capture; together they print exactly
        // one line.
        const QStringList lines = stdout_lines([&] {
            store = std::make_unique<HistoryStore>(path());
            store->find(QStringLiteral("旧的回答"), 10);
        });
        ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("History database is damaged")));
        EXPECT_TRUE(lines[0].contains(QStringLiteral("history.sqlite3.damaged")));
        // The damaged file is set aside byte for byte, not repaired.
        EXPECT_EQ(folder.read(kHistoryFile + QStringLiteral(".damaged")), damaged_bytes);
        ASSERT_TRUE(store->is_open());
        // The new file starts empty, and the add below shows it can be written.
        EXPECT_EQ(store->count(), 0);
        add(*store, sample_entry(QStringLiteral("p"), QStringLiteral("新的"), kSomeDay));
        EXPECT_EQ(store->count(), 1);
    }
}

// The history's first layout, as the first version wrote it.
constexpr const char* kVersionOneFile = R"sql(
    CREATE TABLE entries(
        id INTEGER PRIMARY KEY, started INTEGER NOT NULL, prompt TEXT NOT NULL,
        model TEXT NOT NULL, transcript TEXT NOT NULL, thumbnail BLOB);
    CREATE TABLE images(id INTEGER PRIMARY KEY, png BLOB NOT NULL);
    CREATE INDEX entries_by_start ON entries(started);
    CREATE TRIGGER entries_images_ad AFTER DELETE ON entries BEGIN
        DELETE FROM images WHERE id = old.id;
    END;
    INSERT INTO entries VALUES (1, 1765000000000, '提取文字', 'glm-4v', '发票号码 12345', x'89504e47');
    INSERT INTO images VALUES (1, x'89504e470d0a1a0a0000');
    INSERT INTO entries VALUES (2, 1765000001000, 'Describe', 'glm-4v', 'A red bicycle', NULL);
    PRAGMA user_version = 1;
)sql";

// The version-one layout is written with raw SQLite and then opened with the store, which has to
// raise user_version to kSchemaVersion while keeping both entries.
TEST_F(HistoryStoreTest, AVersionOneFileIsBroughtUpToDateWithItsEntries) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path()).constData(), &db), SQLITE_OK);
        // Owned by the block, so the connection is closed before the store opens the file.
        const RawDatabase owned(db);
        ASSERT_EQ(sqlite3_exec(db, kVersionOneFile, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
    }
    HistoryStore store(path());
    ASSERT_TRUE(store.is_open());
    EXPECT_EQ(query_text(open_raw(path()).get(), "PRAGMA user_version"),
              std::to_string(HistoryStore::kSchemaVersion));
    const std::optional<HistoryEntry> first = store.load(1);
    ASSERT_TRUE(first.has_value());
    // The png comes from the old images table, and the thumbnail from the old entries column.
    EXPECT_EQ(first->png, QByteArray::fromHex("89504e470d0a1a0a0000"));
    EXPECT_EQ(first->thumbnail, QByteArray::fromHex("89504e47"));
    // The list row also carries the old thumbnail.
    EXPECT_EQ(store.find(QStringLiteral("发票号码"), 10).at(0).thumbnail,
              QByteArray::fromHex("89504e47"));
    // Old entries had no stored ending, and they read as whole.
    EXPECT_EQ(first->ending, Ending::whole);
    // The conversation a follow-up needs is made from the old transcript.
    ASSERT_EQ(first->conversation.size(), 1U);
    EXPECT_EQ(first->conversation[0].role, QStringLiteral("system"));
    EXPECT_EQ(first->conversation[0].content, QStringLiteral("发票号码 12345"));
    EXPECT_EQ(first->follow_ups(), 0);
    // The old entries are in the new index, and counted by the cap.
    EXPECT_EQ(ids_of(store.find(QStringLiteral("发票号码"), 10)), std::vector<qint64>{1});
    EXPECT_EQ(ids_of(store.find(QStringLiteral("red bicycle"), 10)), std::vector<qint64>{2});
    // The old picture bytes count toward stored_bytes: the png alone is 10 bytes and the thumbnail
    // 4.
    EXPECT_GT(store.stored_bytes(), 10);
    const qint64 id =
        add(store, sample_entry(QStringLiteral("新"), QStringLiteral("新的回答"), kSomeDay + kDay));
    // The new entry is a day later than both old ones, so it comes first, followed by 2 and then 1
    // by start time.
    EXPECT_EQ(ids_of(store.find({}, 10)), (std::vector<qint64>{id, 2, 1}));
}

TEST_F(HistoryStoreTest, ANewerProgramsFileIsLeftAlone) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(path()).constData(), &db), SQLITE_OK);
        const RawDatabase owned(db);
        // user_version 7 is above the version this store knows; the result of this call is not
        // checked.
        sqlite3_exec(db, "CREATE TABLE future(x); PRAGMA user_version = 7;", nullptr, nullptr,
                     nullptr);
    }
    const QByteArray before = folder.read(kHistoryFile);
    const QStringList lines = stdout_lines([&] {
        HistoryStore store(path());
        // The store does not open the file, and add fails instead of writing into it.
        EXPECT_FALSE(store.is_open());
        HistoryEntry entry = sample_entry(QStringLiteral("p"), QStringLiteral("a"), kSomeDay);
        EXPECT_EQ(store.add(entry, kNoCap), StoreStatus::failed);
    });
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("newer")));
    // The file is untouched and no .damaged copy is made: a newer file is not treated as damage.
    EXPECT_EQ(folder.read(kHistoryFile), before);
    EXPECT_FALSE(folder.exists(kHistoryFile + QStringLiteral(".damaged")));
}

// The cut and length notes count as endings only as suffixes, and the refusal text counts only as
// the whole answer; after a prefix it is an ordinary whole answer.
TEST(HistoryEnding, IsReadFromTheAnswerAsShown) {
    const struct {
        QString answer;
        Ending ending;
    } cases[] = {
        {QStringLiteral("一只猫。"), Ending::whole},
        {QStringLiteral("一只") + kCutNote, Ending::cut},
        {QStringLiteral("一只") + kLengthNote, Ending::cut},
        {kRefusalText, Ending::refused},
        {kNoConnectionText, Ending::failed},
        {kNoAnswerText, Ending::failed},
        {QStringLiteral("引用：") + kRefusalText, Ending::whole},
    };
    // Each ending also has to come back unchanged through its name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        EXPECT_EQ(ending_of(c.answer), c.ending);
        EXPECT_EQ(ending_from_name(ending_name(c.ending)), c.ending);
    }
}

TEST(HistorySettingsTest, AreReadFromConfigJsonWithDefaultsForWhatIsMissingOrWrong) {
    TempResourceFolder folder;
    // Missing keys, a value of the wrong type such as the string "no", a negative limit and an
    // unparsable file all fall back to the defaults; a limit of 2 gives 2 × 1024 × 1024 bytes.
    const struct {
        const char* config;  // nullptr: no file
        bool enabled;
        bool keep_images;
        qint64 cap;
    } cases[] = {
        {nullptr, true, true, HistorySettings::kDefaultCapBytes},
        {R"({"trigger_mode": "auto"})", true, true, HistorySettings::kDefaultCapBytes},
        {R"({"history": false})", false, true, HistorySettings::kDefaultCapBytes},
        {R"({"history_images": false, "history_limit_mb": 2})", true, false, 2 * 1024 * 1024},
        {R"({"history": "no", "history_limit_mb": -1})", true, true,
         HistorySettings::kDefaultCapBytes},
        {"{damaged", true, true, HistorySettings::kDefaultCapBytes},
    };
    // config.json is removed first, so the nullptr case really runs with no file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config != nullptr ? c.config : "no file");
        QFile::remove(folder.file_path(QStringLiteral("config.json")));
        if (c.config != nullptr) folder.write(QStringLiteral("config.json"), c.config);
        const HistorySettings settings = load_history_settings();
        EXPECT_EQ(settings.enabled, c.enabled);
        EXPECT_EQ(settings.keep_images, c.keep_images);
        EXPECT_EQ(settings.cap_bytes, c.cap);
    }
}

}  // namespace
}  // namespace orvelle
