#pragma once

#include "history/history_store.h"

#include <QDateTime>
#include <QImage>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orvelle {

// The user's history settings, from "config.json": "history" (on unless
// false), "history_images" (images and thumbnails kept unless false) and
// "history_limit_mb" (the size cap, 1024 MB unless a positive number).
struct HistorySettings {
    static constexpr qint64 kDefaultCapBytes = 1024LL * 1024 * 1024;
    bool enabled = true;
    bool keep_images = true;
    qint64 cap_bytes = kDefaultCapBytes;
};
HistorySettings load_history_settings();

// An analysis whose first answer is whole, as the result window hands it on.
struct NewAnalysis {
    QDateTime started;
    QString prompt;
    QString model;
    QImage image;    // for the thumbnail
    QByteArray png;  // the image as it was sent
    QString transcript;
    Conversation conversation;
    Ending ending = Ending::whole;
};

// Which entry a result window's follow-ups update. Its id is read and written
// on the keeper's thread only, so a follow-up queued before the first write
// has run still finds its entry.
struct EntryHandle {
    qint64 id = 0;
};
using SharedEntryHandle = std::shared_ptr<EntryHandle>;

// Keeps the history on a thread of its own, so the UI thread never waits for
// the disk: every write, search and load is queued there, in order, and
// what a read finds is handed back through UiDispatcher. A database locked by
// another program is tried again every `retry_ms` (one line says so); a full
// disk drops that one write with one line.
class HistoryKeeper final {
public:
    // The store opens on the keeper's thread, at the first job.
    explicit HistoryKeeper(QString path, int retry_ms = 5000);
    // Runs what is queued, then ends; a write still waiting for a lock is
    // given up with one line.
    ~HistoryKeeper();
    HistoryKeeper(const HistoryKeeper&) = delete;
    HistoryKeeper& operator=(const HistoryKeeper&) = delete;

    // Writes a new entry, unless the history is off; `written`, when given,
    // gets its id on the UI thread.
    SharedEntryHandle record(NewAnalysis analysis, std::function<void(qint64)> written = nullptr);
    // A handle for an entry that was written before (a reopened entry).
    static SharedEntryHandle handle_for(qint64 id);
    // Replaces the entry's transcript and conversation after a follow-up,
    // unless the history has been turned off since.
    void record_follow_up(SharedEntryHandle entry, QString transcript, Conversation conversation,
                          Ending ending);

    // Takes the settings just saved: a cap lower than what is kept deletes
    // the oldest entries, on the keeper's thread. Every write reads the
    // settings afresh, so "off" and "text only" need nothing more.
    void apply_settings();

    // Reads and removals; `done` runs on the UI thread.
    void find(QString query, int limit, qint64 before_id,
              std::function<void(std::vector<HistoryRow>)> done);
    void load(qint64 id, std::function<void(std::optional<HistoryEntry>)> done);
    void remove(qint64 id, std::function<void()> done = nullptr);
    void remove_all(std::function<void()> done = nullptr);

    // Blocks until every job queued so far has run. Tests and benchmarks only.
    void wait_idle();

private:
    using Job = std::function<StoreStatus(HistoryStore&)>;
    void post(Job job);
    void run();
    void run_job(HistoryStore& store, const Job& job);

    QString path_;
    int retry_ms_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orvelle
