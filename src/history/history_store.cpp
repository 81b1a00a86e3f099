#include "history/history_store.h"

#include "base/diagnostics.h"
#include "vision/vision_client.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace orvelle {
namespace {

// Owns one prepared statement and finalizes it on destruction; a failed prepare leaves its error
// in code_, which ready() reports.
class Statement final {
public:
    Statement(sqlite3* db, const char* sql) {
        code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_OK once prepared; after step(), its result.
    int code() const { return code_; }
    bool ready() const { return code_ == SQLITE_OK; }

    void bind(int index, qint64 value) { sqlite3_bind_int64(stmt_, index, value); }
    void bind(int index, const QString& text) {
        // The UTF-8 copy dies when this method returns, so SQLITE_TRANSIENT makes SQLite copy the
        // text first.
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt_, index, utf8.constData(), static_cast<int>(utf8.size()),
                          SQLITE_TRANSIENT);
    }
    // An empty array is stored as NULL. Other bytes are bound with SQLITE_STATIC, so the array
    // must live until the statement has run; add passes the entry's own arrays, which do.
    void bind_blob(int index, const QByteArray& bytes) {
        if (bytes.isEmpty()) {
            sqlite3_bind_null(stmt_, index);
        } else {
            sqlite3_bind_blob(stmt_, index, bytes.constData(), static_cast<int>(bytes.size()),
                              SQLITE_STATIC);
        }
    }

    // Keeping the result in code_ lets a caller tell, after a row loop, whether it ended on
    // SQLITE_DONE or on an error.
    int step() {
        code_ = sqlite3_step(stmt_);
        return code_;
    }
    // For statements that return no rows; it can be bound and run again.
    int run() {
        // DONE becomes OK. The reset lets keep_within's delete loop bind a new id and run the same
        // statement again; bindings survive a reset.
        const int code = step() == SQLITE_DONE ? SQLITE_OK : code_;
        sqlite3_reset(stmt_);
        return code;
    }

    qint64 int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    QString text(int column) const {
        // SQLite gives the length of the text in its converted form only after
        // sqlite3_column_text, hence this order. A NULL column yields null data with 0 bytes, so
        // an empty string.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(stmt_, column));
    }
    QByteArray blob(int column) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        // A NULL column, such as a missing thumbnail, gives an empty array.
        return QByteArray(data, sqlite3_column_bytes(stmt_, column));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int code_ = SQLITE_OK;
};

// Files of every version are brought up to date in place, never rebuilt, so a
// user's history survives every upgrade.
constexpr std::array<const char*, 3> kMigrations = {
    // 0 -> 1: the entries, their images apart so that listing never reads them.
    R"sql(
    CREATE TABLE entries(
        id INTEGER PRIMARY KEY,
        started INTEGER NOT NULL,
        prompt TEXT NOT NULL,
        model TEXT NOT NULL,
        transcript TEXT NOT NULL,
        thumbnail BLOB);
    CREATE TABLE images(id INTEGER PRIMARY KEY, png BLOB NOT NULL);
    CREATE INDEX entries_by_start ON entries(started);
    CREATE TRIGGER entries_images_ad AFTER DELETE ON entries BEGIN
        DELETE FROM images WHERE id = old.id;
    END;
    )sql",
    // 1 -> 2: how it ended, the conversation for more follow-ups, the size the
    // cap counts, and the full-text index.
    R"sql(
    ALTER TABLE entries ADD COLUMN ended TEXT NOT NULL DEFAULT 'whole';
    ALTER TABLE entries ADD COLUMN conversation TEXT NOT NULL DEFAULT '[]';
    ALTER TABLE entries ADD COLUMN size INTEGER NOT NULL DEFAULT 0;
    UPDATE entries SET
        conversation = json_array(json_object('role', 'system', 'content', transcript)),
        size = length(CAST(prompt AS BLOB)) + length(CAST(model AS BLOB))
             + 2 * length(CAST(transcript AS BLOB)) + ifnull(length(thumbnail), 0)
             + ifnull((SELECT length(png) FROM images WHERE images.id = entries.id), 0);
    -- The cap sums the sizes at every write: from this index, not the rows.
    CREATE INDEX entries_by_size ON entries(size);
    CREATE VIRTUAL TABLE entries_text USING fts5(
        prompt, transcript, content='entries', content_rowid='id', tokenize='trigram');
    INSERT INTO entries_text(entries_text) VALUES('rebuild');
    CREATE TRIGGER entries_text_ai AFTER INSERT ON entries BEGIN
        INSERT INTO entries_text(rowid, prompt, transcript)
            VALUES (new.id, new.prompt, new.transcript);
    END;
    CREATE TRIGGER entries_text_ad AFTER DELETE ON entries BEGIN
        INSERT INTO entries_text(entries_text, rowid, prompt, transcript)
            VALUES ('delete', old.id, old.prompt, old.transcript);
    END;
    CREATE TRIGGER entries_text_au AFTER UPDATE OF prompt, transcript ON entries BEGIN
        INSERT INTO entries_text(entries_text, rowid, prompt, transcript)
            VALUES ('delete', old.id, old.prompt, old.transcript);
        INSERT INTO entries_text(rowid, prompt, transcript)
            VALUES (new.id, new.prompt, new.transcript);
    END;
    )sql",
    // 2 -> 3: the thumbnails apart as well, so that a scan of the texts (a
    // search of one or two characters) reads no picture's pages.
    R"sql(
    CREATE TABLE thumbnails(id INTEGER PRIMARY KEY, png BLOB NOT NULL);
    INSERT INTO thumbnails(id, png) SELECT id, thumbnail FROM entries WHERE thumbnail IS NOT NULL;
    ALTER TABLE entries DROP COLUMN thumbnail;
    CREATE TRIGGER entries_thumbnails_ad AFTER DELETE ON entries BEGIN
        DELETE FROM thumbnails WHERE id = old.id;
    END;
    )sql",
};
// kMigrations[v] takes a file from version v to v + 1, so a new step needs kSchemaVersion raised
// with it.
static_assert(kMigrations.size() == HistoryStore::kSchemaVersion);

// Runs one or more SQL statements with no row callback and returns the first error code, or
// SQLITE_OK.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Produces a compact JSON array of role/content objects; an empty conversation gives "[]".
QString conversation_json(const Conversation& conversation) {
    QJsonArray messages;
    for (const ChatMessage& message : conversation) {
        messages.append(QJsonObject{{QStringLiteral("role"), message.role},
                                    {QStringLiteral("content"), message.content}});
    }
    return QString::fromUtf8(QJsonDocument(messages).toJson(QJsonDocument::Compact));
}

// Text that is not a JSON array gives an empty conversation; an element that is not an object
// gives a message with empty role and content.
Conversation conversation_from_json(const QString& json) {
    Conversation conversation;
    for (const QJsonValue& value : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QJsonObject message = value.toObject();
        conversation.push_back(ChatMessage{message.value(QStringLiteral("role")).toString(),
                                           message.value(QStringLiteral("content")).toString()});
    }
    return conversation;
}

// The transcript counts twice: it is in the full-text index too.
qint64 size_of(const HistoryEntry& entry, const QString& conversation) {
    // Counted in UTF-8 bytes, the same unit as length(CAST(... AS BLOB)) in the update statement,
    // so the size column stays comparable. Example: prompt 2 bytes, model 5, transcript 10,
    // conversation "[]" 2, no images: 2 + 5 + 20 + 2 = 29.
    return entry.prompt.toUtf8().size() + entry.model.toUtf8().size() +
           2 * entry.transcript.toUtf8().size() + conversation.toUtf8().size() + entry.png.size() +
           entry.thumbnail.size();
}

// Returns the first line with text once trimmed and stripped of leading '#' and '>' marks: "##
// Title" gives "Title", ">>  quote" gives "quote". Blank lines and lines of marks only are
// skipped; a transcript with none left gives an empty string.
QString first_line_of(const QString& transcript) {
    for (QString line : transcript.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        while (!line.isEmpty() && (line.front() == u'#' || line.front() == u'>')) {
            line.remove(0, 1);
        }
        line = line.trimmed();
        if (!line.isEmpty()) return line;
    }
    return {};
}

// Whatever the user typed is looked for as it is, never read as FTS syntax.
QString as_phrase(const QString& query) {
    // FTS5 escapes a quote inside a phrase by doubling it: say "hi" becomes "say ""hi""" with
    // outer quotes added.
    QString escaped = query;
    escaped.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// For queries without ASCII letters, where LIKE has no case to fold: LIKE
// decodes every character it passes (measured: see bench/README.md).
void contains_bytes(sqlite3_context* context, int, sqlite3_value** values) {
    // The text first, then its length: sqlite3_value_text may convert.
    const unsigned char* text = sqlite3_value_text(values[0]);
    // A NULL value becomes an empty view instead of a view over a null pointer.
    const std::string_view haystack(reinterpret_cast<const char*>(text),
                                    text != nullptr ? sqlite3_value_bytes(values[0]) : 0);
    const unsigned char* part = sqlite3_value_text(values[1]);
    const std::string_view needle(reinterpret_cast<const char*>(part),
                                  part != nullptr ? sqlite3_value_bytes(values[1]) : 0);
    // A plain byte search: no case or Unicode folding, so it matches exactly the UTF-8 the user
    // typed.
    sqlite3_result_int(context, haystack.find(needle) != std::string_view::npos ? 1 : 0);
}

// Only 'a' to 'z' and 'A' to 'Z' count; a query such as "é" has none and goes to contains_bytes.
bool has_ascii_letter(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    });
}

// Escapes %, _ and backslash with a backslash, matching ESCAPE '\' in find's SQL, then wraps the
// text in % for a substring match: 5% becomes %5\%%.
QString as_like_pattern(const QString& query) {
    QString escaped;
    for (const QChar c : query) {
        if (c == u'%' || c == u'_' || c == u'\\') escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

}  // namespace

// These are the words stored in the ended column; the final empty return is reached only for a
// value outside the four cases.
QString ending_name(Ending ending) {
    switch (ending) {
        case Ending::whole:
            return QStringLiteral("whole");
        case Ending::cut:
            return QStringLiteral("cut");
        case Ending::refused:
            return QStringLiteral("refused");
        case Ending::failed:
            return QStringLiteral("failed");
    }
    return {};
}

// "whole" is not in the loop because it is the fallback: unknown or empty names map to it as well,
// as does the column's default of 'whole'.
Ending ending_from_name(const QString& name) {
    for (const Ending ending : {Ending::cut, Ending::refused, Ending::failed}) {
        if (ending_name(ending) == name) return ending;
    }
    return Ending::whole;
}

// Tested in order: an exact refusal text gives refused, an exact error text gives failed, an
// answer ending in one of the notes gives cut, anything else whole.
Ending ending_of(const QString& answer) {
    if (answer == kRefusalText) return Ending::refused;
    for (const QString* text :
         {&kNoAnswerText, &kNoKeyText, &kNoConnectionText, &kTimedOutText, &kKeyRejectedText,
          &kRateLimitedText, &kRequestRejectedText, &kServiceFailedText, &kUnreadableAnswerText,
          &kImageNotEncodedText}) {
        if (answer == *text) return Ending::failed;
    }
    for (const QString* note : {&kLengthNote, &kCutNote, &kStalledNote, &kBrokenNote}) {
        if (answer.endsWith(*note)) return Ending::cut;
    }
    return Ending::whole;
}

// Each user message past the initial request is a follow-up's question, so counting role "user"
// gives the number of follow-ups.
int HistoryEntry::follow_ups() const {
    return static_cast<int>(std::count_if(
        conversation.begin(), conversation.end(),
        [](const ChatMessage& message) { return message.role == QLatin1String("user"); }));
}

// The file is opened at once; a failed open leaves the reason in error_, and while db_ is null
// each method returns failed, zero or an empty result.
HistoryStore::HistoryStore(QString path, int busy_ms) : path_(std::move(path)), busy_ms_(busy_ms) {
    open();
}

HistoryStore::~HistoryStore() { close(); }

void HistoryStore::close() {
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// Extended result codes let status_of tell the IOERR subtypes apart. The busy timeout makes SQLite
// itself wait up to busy_ms_ for another program's lock before returning BUSY to the keeper's
// slower retry loop. contains_bytes is registered before migrate, which may already run
// statements.
bool HistoryStore::open() {
    const QByteArray file = QFile::encodeName(path_);
    int code =
        sqlite3_open_v2(file.constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails; it carries the message and is
        // closed here.
        error_ = QString::fromUtf8(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
        close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_ms_);
    sqlite3_create_function_v2(db_, "contains_bytes", 2,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               contains_bytes, nullptr, nullptr, nullptr);
    return migrate();
}

bool HistoryStore::migrate() {
    int version = 0;
    {
        Statement query(db_, "PRAGMA user_version");
        if (!query.ready() || query.step() != SQLITE_ROW) {
            status_of(query.code());
            return false;
        }
        version = static_cast<int>(query.int64(0));
    }
    if (version > kSchemaVersion) {
        // A newer Orvelle's file: left as it is, and no history meanwhile.
        error_ = QStringLiteral("its schema version %1 is newer than this program's %2")
                     .arg(version)
                     .arg(kSchemaVersion);
        log_line(QStringLiteral("History database %1 is left alone: %2").arg(path_, error_));
        close();
        return false;
    }
    // Only once the file is known to be ours to change, and before any table
    // exists, so that deleted entries can give their pages back.
    int code = version == 0 ? exec(db_, "PRAGMA auto_vacuum = INCREMENTAL") : SQLITE_OK;
    // WAL: a crash never leaves a half-written entry, and reads do not wait
    // for a write. NORMAL syncs at checkpoints only: a committed entry
    // survives the program's crash, not necessarily a power cut.
    if (code == SQLITE_OK) code = exec(db_, "PRAGMA journal_mode = WAL");
    if (code == SQLITE_OK) code = exec(db_, "PRAGMA synchronous = NORMAL");
    // The newest entries and the index stay in memory between searches.
    if (code == SQLITE_OK) code = exec(db_, "PRAGMA cache_size = -16000");
    // At SQLite's default of 1000 every other 4K entry paid for a checkpoint
    // (measured: see bench/README.md).
    if (code == SQLITE_OK) code = exec(db_, "PRAGMA wal_autocheckpoint = 4096");
    // After a checkpoint the WAL file is cut back to at most 16 MiB (16 × 1024 × 1024 bytes).
    if (code == SQLITE_OK) code = exec(db_, "PRAGMA journal_size_limit = 16777216");
    if (code != SQLITE_OK) {
        status_of(code);
        return false;
    }
    for (; version < kSchemaVersion; ++version) {
        code = exec(db_, "BEGIN IMMEDIATE");
        if (code == SQLITE_OK) code = exec(db_, kMigrations[static_cast<size_t>(version)]);
        if (code == SQLITE_OK) {
            const QByteArray set = "PRAGMA user_version = " + QByteArray::number(version + 1);
            code = exec(db_, set.constData());
        }
        if (code == SQLITE_OK) code = exec(db_, "COMMIT");
        if (code != SQLITE_OK) {
            // Undoes the failed step only; earlier steps stay committed with their version.
            exec(db_, "ROLLBACK");
            status_of(code);
            return false;
        }
    }
    return true;
}

// Records SQLite's message in error_ and maps the primary code (the low 8 bits) to a status.
// SQLITE_IOERR_WRITE, for instance, masks to SQLITE_IOERR, is then matched in full and yields
// full. A corrupt or non-database file is set aside, which closes and reopens db_, so a caller
// must not reuse statements or state from before this call.
StoreStatus HistoryStore::status_of(int code) {
    error_ = QString::fromUtf8(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return StoreStatus::ok;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return StoreStatus::busy;
        case SQLITE_FULL:
            return StoreStatus::full;
        case SQLITE_IOERR:
            // A file-size limit shows as a failed write rather than SQLITE_FULL.
            if (code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_TRUNCATE ||
                code == SQLITE_IOERR_SHMSIZE || code == SQLITE_IOERR_FSYNC) {
                return StoreStatus::full;
            }
            return StoreStatus::failed;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return set_damaged_aside(error_);
        default:
            return StoreStatus::failed;
    }
}

// Renames the file to "<path>.damaged", replacing any older one, and deletes the -wal and -shm
// files so they are not applied to the new file; if the rename fails the damaged file is deleted.
// setting_aside_ stops recursion: a corrupt new file reaching here from open returns failed
// instead of looping. error_ is set after the reopen, which may overwrite it.
StoreStatus HistoryStore::set_damaged_aside(const QString& why) {
    close();
    if (setting_aside_) {
        // The new file is damaged as well: something is wrong beneath it.
        error_ = QStringLiteral("a new file could not be started: ") + why;
        return StoreStatus::failed;
    }
    const QString aside = path_ + QStringLiteral(".damaged");
    QFile::remove(aside);
    const bool kept = QFile::rename(path_, aside);
    QFile::remove(path_ + QStringLiteral("-wal"));
    QFile::remove(path_ + QStringLiteral("-shm"));
    if (!kept) {
        QFile::remove(path_);
    }
    log_line(QStringLiteral("History database is damaged (%1); %2, a new one is started")
                 .arg(why, kept ? QStringLiteral("kept it as ") + kHistoryFile +
                                      QStringLiteral(".damaged")
                                : QStringLiteral("it could not be kept aside")));
    setting_aside_ = true;
    open();
    setting_aside_ = false;
    error_ = QStringLiteral("damaged: ") + why;
    return StoreStatus::damaged;
}

// Sheds the full PNG first, then the thumbnail, until the entry fits the cap. With a cap of
// 1000000, texts of 2000 bytes, a PNG of 1500000 and a thumbnail of 8000, the PNG goes and 10000
// bytes remain, so the thumbnail stays. too_large is left only when the texts alone exceed the
// cap. Everything after runs in one transaction, so a failure leaves no partial entry.
StoreStatus HistoryStore::add(HistoryEntry& entry, qint64 cap_bytes) {
    if (db_ == nullptr) return StoreStatus::failed;
    const QString conversation = conversation_json(entry.conversation);
    if (size_of(entry, conversation) > cap_bytes) entry.png.clear();
    if (size_of(entry, conversation) > cap_bytes) entry.thumbnail.clear();
    const qint64 size = size_of(entry, conversation);
    if (size > cap_bytes) {
        error_ = QStringLiteral("the entry alone is larger than the history's size limit");
        return StoreStatus::too_large;
    }
    int code = exec(db_, "BEGIN IMMEDIATE");
    if (code != SQLITE_OK) return status_of(code);
    qint64 id = 0;
    {
        Statement insert(db_,
                         "INSERT INTO entries(started, prompt, model, transcript, "
                         "ended, conversation, size) VALUES (?, ?, ?, ?, ?, ?, ?)");
        insert.bind(1, entry.started.toMSecsSinceEpoch());
        insert.bind(2, entry.prompt);
        insert.bind(3, entry.model);
        insert.bind(4, entry.transcript);
        insert.bind(5, ending_name(entry.ending));
        insert.bind(6, conversation);
        insert.bind(7, size);
        code = insert.ready() ? insert.run() : insert.code();
        // The rowid is read even if the insert failed; the image inserts below are then skipped on
        // the error code.
        id = sqlite3_last_insert_rowid(db_);
    }
    for (const auto& [table, bytes] :
         {std::pair{"INSERT INTO images(id, png) VALUES (?, ?)", &entry.png},
          std::pair{"INSERT INTO thumbnails(id, png) VALUES (?, ?)", &entry.thumbnail}}) {
        // An empty array gets no row at all, so load's subqueries return NULL for it.
        if (code != SQLITE_OK || bytes->isEmpty()) continue;
        Statement picture(db_, table);
        picture.bind(1, id);
        picture.bind_blob(2, *bytes);
        code = picture.ready() ? picture.run() : picture.code();
    }
    // The new entry's id is excluded, so the cap deletes only older entries to make room for it.
    StoreStatus status = code == SQLITE_OK ? keep_within(cap_bytes, id) : status_of(code);
    if (status == StoreStatus::ok) {
        code = exec(db_, "COMMIT");
        status = status_of(code);
    }
    if (status != StoreStatus::ok) {
        // db_ may be null here when status_of has set a damaged file aside and the reopen failed.
        if (db_ != nullptr) exec(db_, "ROLLBACK");
        return status;
    }
    // The pages the cap freed stay in the file: the next write reuses them.
    entry.id = id;
    return StoreStatus::ok;
}

// The size column changes by the texts' growth, computed in SQL from the old values the row still
// holds during the update. Example: transcript 100 to 150 bytes and conversation 200 to 400 adds 2
// × (150 − 100) + (400 − 200) = 300. An id that no longer exists changes no row and still returns
// ok.
StoreStatus HistoryStore::update(qint64 id, const QString& transcript,
                                 const Conversation& conversation, Ending ending,
                                 qint64 cap_bytes) {
    if (db_ == nullptr) return StoreStatus::failed;
    const QString json = conversation_json(conversation);
    int code = exec(db_, "BEGIN IMMEDIATE");
    if (code != SQLITE_OK) return status_of(code);
    {
        // The size grows by the texts' growth; the image and prompt stay.
        Statement change(db_,
                         "UPDATE entries SET size = size - 2 * length(CAST(transcript AS BLOB)) "
                         "- length(CAST(conversation AS BLOB)) + ? + ?, "
                         "transcript = ?, conversation = ?, ended = ? WHERE id = ?");
        change.bind(1, 2 * static_cast<qint64>(transcript.toUtf8().size()));
        change.bind(2, static_cast<qint64>(json.toUtf8().size()));
        change.bind(3, transcript);
        change.bind(4, json);
        change.bind(5, ending_name(ending));
        change.bind(6, id);
        code = change.ready() ? change.run() : change.code();
    }
    StoreStatus status = code == SQLITE_OK ? keep_within(cap_bytes, id) : status_of(code);
    if (status == StoreStatus::ok) status = status_of(exec(db_, "COMMIT"));
    // db_ may be null here when status_of set the file aside and could not reopen it.
    if (status != StoreStatus::ok && db_ != nullptr) exec(db_, "ROLLBACK");
    return status;
}

// keep_id 0 spares no entry, because the ids SQLite assigns start at 1. Unlike add, trim returns
// the freed pages to the file system afterwards, since no write follows to reuse them.
StoreStatus HistoryStore::trim(qint64 cap_bytes) {
    if (db_ == nullptr) return StoreStatus::failed;
    // Most saves of the settings leave the cap as it was: no write then.
    if (stored_bytes() <= cap_bytes) return StoreStatus::ok;
    int code = exec(db_, "BEGIN IMMEDIATE");
    if (code != SQLITE_OK) return status_of(code);
    StoreStatus status = keep_within(cap_bytes, 0);
    if (status == StoreStatus::ok) status = status_of(exec(db_, "COMMIT"));
    if (status != StoreStatus::ok) {
        if (db_ != nullptr) exec(db_, "ROLLBACK");
        return status;
    }
    exec(db_, "PRAGMA incremental_vacuum");
    return StoreStatus::ok;
}

// Runs inside the caller's transaction. Entries are taken oldest first by start time, then id,
// until the running total fits: with a cap of 100, a total of 130 and oldest sizes 20, 15 and 40,
// the first two go (130 → 110 → 95). Each delete fires the triggers that remove its image,
// thumbnail and full-text row. If keep_id alone exceeds the cap, everything else is deleted and
// the scan ends on DONE.
StoreStatus HistoryStore::keep_within(qint64 cap_bytes, qint64 keep_id) {
    qint64 total = 0;
    {
        Statement sum(db_, "SELECT total(size) FROM entries");
        if (!sum.ready() || sum.step() != SQLITE_ROW) return status_of(sum.code());
        total = sum.int64(0);
    }
    if (total <= cap_bytes) return StoreStatus::ok;
    std::vector<qint64> oldest;
    {
        Statement scan(db_, "SELECT id, size FROM entries WHERE id != ? ORDER BY started, id");
        scan.bind(1, keep_id);
        while (total > cap_bytes && scan.step() == SQLITE_ROW) {
            oldest.push_back(scan.int64(0));
            total -= scan.int64(1);
        }
        // The loop ends on ROW when the total fits and on DONE when entries run out; any other
        // code is an error.
        if (scan.code() != SQLITE_ROW && scan.code() != SQLITE_DONE) return status_of(scan.code());
    }
    // The entry being written overwrites the cap's deletions at once: zeroing
    // them first would write each page twice. What the user deletes is still
    // zeroed.
    exec(db_, "PRAGMA secure_delete = FAST");
    StoreStatus status = StoreStatus::ok;
    Statement remove(db_, "DELETE FROM entries WHERE id = ?");
    for (const qint64 id : oldest) {
        remove.bind(1, id);
        if (const int code = remove.run(); code != SQLITE_OK) {
            status = status_of(code);
            break;
        }
    }
    // Set back to ON whether or not the deletes succeeded.
    exec(db_, "PRAGMA secure_delete = ON");
    return status;
}

// Runs outside an explicit transaction, so it commits on its own; an unknown id deletes nothing
// and returns ok.
StoreStatus HistoryStore::remove(qint64 id) {
    if (db_ == nullptr) return StoreStatus::failed;
    Statement remove(db_, "DELETE FROM entries WHERE id = ?");
    remove.bind(1, id);
    const StoreStatus status = status_of(remove.ready() ? remove.run() : remove.code());
    if (status == StoreStatus::ok) exec(db_, "PRAGMA incremental_vacuum");
    return status;
}

// Deleting the entries fires the triggers that remove their images, thumbnails and full-text rows
// in the same transaction.
StoreStatus HistoryStore::remove_all() {
    if (db_ == nullptr) return StoreStatus::failed;
    int code = exec(db_, "BEGIN IMMEDIATE");
    if (code == SQLITE_OK) code = exec(db_, "DELETE FROM entries");
    if (code == SQLITE_OK) code = exec(db_, "COMMIT");
    if (code != SQLITE_OK) {
        const StoreStatus status = status_of(code);
        if (db_ != nullptr) exec(db_, "ROLLBACK");
        return status;
    }
    exec(db_, "PRAGMA incremental_vacuum");
    return StoreStatus::ok;
}

// Picks the form from the trimmed query's length in code points, so an emoji counts as one. None
// gives the newest entries; one or two characters without an ASCII letter ("日本") use
// contains_bytes; one or two with one ("ab") use LIKE '%ab%', which folds ASCII case; three or
// more ("hello") search the trigram index as the phrase "hello". ?1 is the limit, ?2 the query and
// ?3 the id bound; the plain listing never binds ?2.
std::vector<HistoryRow> HistoryStore::find(const QString& query, int limit, qint64 before_id) {
    std::vector<HistoryRow> rows;
    if (db_ == nullptr) return rows;
    const QString wanted = query.trimmed();
    const qsizetype characters = wanted.toUcs4().size();
    // Newest first is rowid order, so every form walks backwards and stops
    // after `limit` rows, though the index may match thousands.
    const bool by_bytes = characters > 0 && characters < 3 && !has_ascii_letter(wanted);
    const char* sql =
        characters == 0
            ? "SELECT id, started, prompt, substr(transcript, 1, 300), "
              "(SELECT png FROM thumbnails WHERE thumbnails.id = entries.id) FROM entries "
              "WHERE id < ?3 ORDER BY id DESC LIMIT ?1"
        : by_bytes
            ? "SELECT id, started, prompt, substr(transcript, 1, 300), "
              "(SELECT png FROM thumbnails WHERE thumbnails.id = entries.id) FROM entries "
              "WHERE id < ?3 AND (contains_bytes(prompt, ?2) OR contains_bytes(transcript, ?2)) "
              "ORDER BY id DESC LIMIT ?1"
        : characters >= 3
            ? "SELECT id, started, prompt, substr(transcript, 1, 300), "
              "(SELECT png FROM thumbnails WHERE thumbnails.id = entries.id) FROM entries "
              "WHERE id IN (SELECT rowid FROM entries_text WHERE entries_text MATCH ?2 "
              "AND rowid < ?3 ORDER BY rowid DESC LIMIT ?1) ORDER BY id DESC"
            : "SELECT id, started, prompt, substr(transcript, 1, 300), "
              "(SELECT png FROM thumbnails WHERE thumbnails.id = entries.id) FROM entries "
              "WHERE id < ?3 AND (prompt LIKE ?2 ESCAPE '\\' OR transcript LIKE ?2 ESCAPE '\\') "
              "ORDER BY id DESC LIMIT ?1";
    Statement select(db_, sql);
    select.bind(1, static_cast<qint64>(limit));
    // A before_id of 0 or below means no bound, so the listing starts at the newest entry.
    select.bind(3, before_id > 0 ? before_id : std::numeric_limits<qint64>::max());
    if (characters >= 3) {
        select.bind(2, as_phrase(wanted));
    } else if (by_bytes) {
        select.bind(2, wanted);
    } else if (characters > 0) {
        select.bind(2, as_like_pattern(wanted));
    }
    // Only the first 300 characters of the transcript are read, and first_line_of takes the list's
    // line from them.
    while (select.step() == SQLITE_ROW) {
        rows.push_back(HistoryRow{select.int64(0), QDateTime::fromMSecsSinceEpoch(select.int64(1)),
                                  select.text(2), first_line_of(select.text(3)), select.blob(4),
                                  QImage()});
    }
    // Rows read before an error are still returned; the error only lands in error_.
    if (select.code() != SQLITE_DONE) status_of(select.code());
    return rows;
}

// The thumbnail and the full PNG come from their own tables through subqueries. A missing id
// returns nullopt and leaves error_ unchanged.
std::optional<HistoryEntry> HistoryStore::load(qint64 id) {
    if (db_ == nullptr) return std::nullopt;
    Statement select(db_,
                     "SELECT started, prompt, model, ended, transcript, conversation, "
                     "(SELECT png FROM thumbnails WHERE thumbnails.id = entries.id), "
                     "(SELECT png FROM images WHERE images.id = entries.id) "
                     "FROM entries WHERE id = ?");
    select.bind(1, id);
    if (select.step() != SQLITE_ROW) {
        if (select.code() != SQLITE_DONE) status_of(select.code());
        return std::nullopt;
    }
    HistoryEntry entry;
    entry.id = id;
    entry.started = QDateTime::fromMSecsSinceEpoch(select.int64(0));
    entry.prompt = select.text(1);
    entry.model = select.text(2);
    entry.ending = ending_from_name(select.text(3));
    entry.transcript = select.text(4);
    entry.conversation = conversation_from_json(select.text(5));
    entry.thumbnail = select.blob(6);
    entry.png = select.blob(7);
    return entry;
}

// total() gives 0.0 on an empty table; a failed query also reads as 0, so trim then finds nothing
// to delete.
qint64 HistoryStore::stored_bytes() {
    if (db_ == nullptr) return 0;
    Statement sum(db_, "SELECT total(size) FROM entries");
    return sum.step() == SQLITE_ROW ? sum.int64(0) : 0;
}

// A failed query reads as 0 entries.
int HistoryStore::count() {
    if (db_ == nullptr) return 0;
    Statement rows(db_, "SELECT count(*) FROM entries");
    return rows.step() == SQLITE_ROW ? static_cast<int>(rows.int64(0)) : 0;
}

}  // namespace orvelle
