#pragma once

#include "vision/chat_message.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <optional>
#include <vector>

struct sqlite3;

namespace orvelle {

// The file the history lives in, in the resource folder.
inline const QString kHistoryFile = QStringLiteral("history.sqlite3");

// How an analysis ended: its answer whole, cut short (a note says why), refused
// as sensitive, or failed with one of our failure texts.
enum class Ending { whole, cut, refused, failed };
QString ending_name(Ending ending);
Ending ending_from_name(const QString& name);
// How the answer text `answer`, as the result window shows it, ended.
Ending ending_of(const QString& answer);

// One analysis as it is kept.
struct HistoryEntry {
    qint64 id = 0;
    QDateTime started;
    QString prompt;
    QString model;
    Ending ending = Ending::whole;
    // The transcript as it is copied, and the conversation a follow-up sends.
    QString transcript;
    Conversation conversation;
    QByteArray png;        // empty when images are not kept
    QByteArray thumbnail;  // PNG bytes; empty when images are not kept

    // Follow-up questions asked so far.
    int follow_ups() const;
};

// One line of the history list: no image but the thumbnail, no transcript but
// its first line.
struct HistoryRow {
    qint64 id = 0;
    QDateTime started;
    QString prompt;
    QString first_line;
    QByteArray thumbnail;
    QImage picture;  // the thumbnail decoded, when the keeper hands rows on
};

// What became of a change.
enum class StoreStatus {
    ok,
    busy,     // another program holds the file; try again later
    full,     // the disk is full or the file may grow no more
    damaged,  // the file was damaged: kept aside, a new one started
    too_large,
    failed,
};

// The history database: one SQLite file in WAL mode, with a full-text index
// (trigram, so any three characters of Chinese or English are found). Not
// thread-safe: one thread uses one store. Every change is one transaction,
// so a crash leaves each entry either written whole or not at all.
class HistoryStore final {
public:
    // The schema version a new file gets, and the one older files are brought to.
    static constexpr int kSchemaVersion = 3;

    // Opens `path`, creating it or bringing an older schema up to date. A file
    // that is not a database, or is damaged, is kept aside as
    // "<path>.damaged" with one line and a new one is started. `busy_ms` is
    // how long a statement waits for another program's lock.
    explicit HistoryStore(QString path, int busy_ms = 200);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    bool is_open() const { return db_ != nullptr; }
    const QString& path() const { return path_; }
    // Why the last call failed, for the caller's one line.
    const QString& last_error() const { return error_; }

    // Writes `entry` (its id set on success). An entry larger than `cap_bytes`
    // loses its image, then its thumbnail; still larger, it is not written.
    // Then the oldest entries go until the whole fits within `cap_bytes`.
    StoreStatus add(HistoryEntry& entry, qint64 cap_bytes);
    // Replaces an entry's transcript, conversation and ending.
    StoreStatus update(qint64 id, const QString& transcript, const Conversation& conversation,
                       Ending ending, qint64 cap_bytes);
    StoreStatus remove(qint64 id);
    StoreStatus remove_all();
    // Deletes the oldest entries until the rest fit within `cap_bytes` (a cap
    // the user lowered) and gives their pages back to the file system.
    StoreStatus trim(qint64 cap_bytes);

    // Newest first (the latest written), at most `limit`, and only entries
    // older than `before_id` when it is given: the next page after a row. An
    // empty query lists all; three characters or more go through the
    // full-text index; one or two are looked for as a plain substring of the
    // prompt and the transcript.
    std::vector<HistoryRow> find(const QString& query, int limit, qint64 before_id = 0);
    std::optional<HistoryEntry> load(qint64 id);

    // The bytes the entries take (texts, image, thumbnail), as the cap counts.
    qint64 stored_bytes();
    int count();

private:
    bool open();
    bool migrate();
    void close();
    StoreStatus set_damaged_aside(const QString& why);
    StoreStatus status_of(int code);
    StoreStatus keep_within(qint64 cap_bytes, qint64 keep_id);

    QString path_;
    int busy_ms_;
    sqlite3* db_ = nullptr;
    QString error_;
    bool setting_aside_ = false;
};

}  // namespace orvelle
