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

inline const QString kHistoryFile = QStringLiteral("history.sqlite3");

enum class Ending { whole, cut, refused, failed };
QString ending_name(Ending ending);
Ending ending_from_name(const QString& name);
Ending ending_of(const QString& answer);

struct HistoryEntry {
    qint64 id = 0;
    QDateTime started;
    QString prompt;
    QString model;
    Ending ending = Ending::whole;
    QString transcript;
    Conversation conversation;
    QByteArray png;        // empty when images are not kept
    QByteArray thumbnail;  // PNG bytes; empty when images are not kept

    int follow_ups() const;
};

// One line of the history list: light enough to list thousands.
struct HistoryRow {
    qint64 id = 0;
    QDateTime started;
    QString prompt;
    QString first_line;
    QByteArray thumbnail;
    QImage picture;  // the thumbnail decoded, when the keeper hands rows on
};

enum class StoreStatus {
    ok,
    busy,     // another program holds the file; try again later
    full,     // the disk is full or the file may grow no more
    damaged,  // the file was damaged: kept aside, a new one started
    too_large,
    failed,
};

// One SQLite file in WAL mode with a trigram full-text index, so any three
// characters of Chinese or English are found. Not thread-safe. Every change
// is one transaction, so a crash leaves each entry whole or absent.
class HistoryStore final {
public:
    static constexpr int kSchemaVersion = 3;

    // A damaged file is kept aside as "<path>.damaged" with one line and a new
    // one started. `busy_ms`: how long to wait for another program's lock.
    explicit HistoryStore(QString path, int busy_ms = 200);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    bool is_open() const { return db_ != nullptr; }
    const QString& path() const { return path_; }
    // Why the last call failed, for the caller's one line.
    const QString& last_error() const { return error_; }

    // An entry larger than `cap_bytes` loses its image, then its thumbnail,
    // then is not written; then the oldest go until the whole fits.
    StoreStatus add(HistoryEntry& entry, qint64 cap_bytes);
    StoreStatus update(qint64 id, const QString& transcript, const Conversation& conversation,
                       Ending ending, qint64 cap_bytes);
    StoreStatus remove(qint64 id);
    StoreStatus remove_all();
    // For a lowered cap; gives the pages back to the file system.
    StoreStatus trim(qint64 cap_bytes);

    // Newest first; `before_id` pages on. Queries of one or two characters are
    // too short for the trigram index and scan the texts instead.
    std::vector<HistoryRow> find(const QString& query, int limit, qint64 before_id = 0);
    std::optional<HistoryEntry> load(qint64 id);

    // As the cap counts them.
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
