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

// From "config.json"; a limit that is not a positive number gives the default.
struct HistorySettings {
    static constexpr qint64 kDefaultCapBytes = 1024LL * 1024 * 1024;
    bool enabled = true;
    bool keep_images = true;
    qint64 cap_bytes = kDefaultCapBytes;
};
HistorySettings load_history_settings();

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

// The id is read and written on the keeper's thread only, so a follow-up
// queued before the first write has run still finds its entry.
struct EntryHandle {
    qint64 id = 0;
};
using SharedEntryHandle = std::shared_ptr<EntryHandle>;

// A thread of its own, so the UI thread never waits for the disk; jobs run in
// order. A lock held by another program is retried every `retry_ms`; a full
// disk drops that one write with one line.
class HistoryKeeper final {
public:
    explicit HistoryKeeper(QString path, int retry_ms = 5000);
    // A write still waiting for a lock is given up with one line.
    ~HistoryKeeper();
    HistoryKeeper(const HistoryKeeper&) = delete;
    HistoryKeeper& operator=(const HistoryKeeper&) = delete;

    // `written` gets the id on the UI thread.
    SharedEntryHandle record(NewAnalysis analysis, std::function<void(qint64)> written = nullptr);
    static SharedEntryHandle handle_for(qint64 id);
    // Nothing when the history has been turned off since.
    void record_follow_up(SharedEntryHandle entry, QString transcript, Conversation conversation,
                          Ending ending);

    // Only a lowered cap needs this: every write reads the settings afresh.
    void apply_settings();

    // `done` runs on the UI thread.
    void find(QString query, int limit, qint64 before_id,
              std::function<void(std::vector<HistoryRow>)> done);
    void load(qint64 id, std::function<void(std::optional<HistoryEntry>)> done);
    void remove(qint64 id, std::function<void()> done = nullptr);
    void remove_all(std::function<void()> done = nullptr);

    // Tests and benchmarks only.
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
