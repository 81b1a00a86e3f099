/*
 * Runs every history database access on one worker thread. Each public method wraps a HistoryStore
 * call in a job closure, and post queues it under mutex_. run pops jobs in order and hands each to
 * run_job, which re-runs a job once after the file was set aside as damaged and retries a locked
 * database until it frees or the keeper stops. Jobs read the settings afresh when they run, and
 * they send results back through UiDispatcher::post. mutex_ guards jobs_, busy_ and stopping_,
 * which the worker and the posting threads share.
 */
#include "history/history_keeper.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "storage/resource_files.h"

#include <QBuffer>
#include <QImageWriter>

#include <utility>

namespace orvelle {
namespace {

// Twice the size the list shows, for screens at a pixel ratio of 2.
constexpr int kThumbnailPixels = 128;

// Returns PNG bytes of the image fitted within 128 by 128 pixels with its aspect kept, or an empty
// array for a null image or a failed encode. For example, 4000×3000 is first cut fast to 512×384,
// then scaled smoothly to 128×96; an image of 100×80 passes both checks unchanged.
QByteArray make_thumbnail(const QImage& image) {
    if (image.isNull()) return {};
    // A fast step to four times the size first gives the same thumbnail for a
    // fraction of the smooth scaling's cost (bench/README.md).
    QImage small = image;
    if (small.width() > 4 * kThumbnailPixels || small.height() > 4 * kThumbnailPixels) {
        small = small.scaled(4 * kThumbnailPixels, 4 * kThumbnailPixels, Qt::KeepAspectRatio,
                             Qt::FastTransformation);
    }
    if (small.width() > kThumbnailPixels || small.height() > kThumbnailPixels) {
        small = small.scaled(kThumbnailPixels, kThumbnailPixels, Qt::KeepAspectRatio,
                             Qt::SmoothTransformation);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // An empty result means no thumbnail: HistoryStore::add skips the thumbnails row for empty
    // bytes.
    return writer.write(small) ? bytes : QByteArray();
}

// Only the outcomes that end a write are logged here; busy is retried and damaged re-run by
// run_job, and the store logs the setting-aside itself.
void report(StoreStatus status, const HistoryStore& store, const char* what) {
    switch (status) {
        case StoreStatus::full:
            log_line(QStringLiteral("History: %1 not saved, the disk is full or the file may "
                                    "grow no more (%2)")
                         .arg(QLatin1String(what), store.last_error()));
            break;
        case StoreStatus::too_large:
            log_line(QStringLiteral("History: %1 not saved, it alone is larger than the size "
                                    "limit")
                         .arg(QLatin1String(what)));
            break;
        case StoreStatus::failed:
            log_line(QStringLiteral("History: %1 not saved (%2)")
                         .arg(QLatin1String(what), store.last_error()));
            break;
        case StoreStatus::ok:
        case StoreStatus::busy:
        case StoreStatus::damaged:
            break;
    }
}

}  // namespace

// Starts from the defaults and overrides a key only when it is present with the right type, so an
// unreadable config or a mistyped value leaves that default. A limit of 2.5 gives 2.5 × 1024 ×
// 1024 = 2621440 bytes; 0, -1 or "10" keep the 1 GiB default.
HistorySettings load_history_settings() {
    HistorySettings settings;
    const ConfigFile config = read_config_file();
    if (config.status != ConfigFile::Status::ok) return settings;
    const OrderedJson& object = config.object;
    if (const auto it = object.find("history"); it != object.end() && it->is_boolean()) {
        settings.enabled = it->get<bool>();
    }
    if (const auto it = object.find("history_images"); it != object.end() && it->is_boolean()) {
        settings.keep_images = it->get<bool>();
    }
    if (const auto it = object.find("history_limit_mb");
        it != object.end() && it->is_number() && it->get<double>() > 0) {
        settings.cap_bytes = static_cast<qint64>(it->get<double>() * 1024 * 1024);
    }
    return settings;
}

// thread_ is the last member declared, so the mutex, condition variables and queue are already
// constructed when run() starts using them.
HistoryKeeper::HistoryKeeper(QString path, int retry_ms)
    : path_(std::move(path)), retry_ms_(retry_ms), thread_([this] { run(); }) {}

// stopping_ is set under the lock so the worker cannot check its predicate and then miss this
// notify. The worker still runs every queued job before it ends, and a job waiting on a locked
// database gives up at its next wait, so join returns only after both.
HistoryKeeper::~HistoryKeeper() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HistoryKeeper::post(Job job) {
    {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    // notify_all also wakes a retry wait in run_job, but its predicate checks only stopping_, so a
    // new job does not cut the retry short.
    wake_.notify_all();
}

// busy_ covers the gap after the worker has popped the last job but not finished it, when the
// queue alone would already look empty.
void HistoryKeeper::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

// The store is opened lazily on the worker thread and destroyed there when run returns, so the
// connection, opened with SQLITE_OPEN_NOMUTEX, is only used from this thread.
void HistoryKeeper::run() {
    std::unique_ptr<HistoryStore> store;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Once stopping_ is set, the queued jobs still run; the loop ends only on an empty queue.
        if (jobs_.empty()) break;  // stopping, and nothing left to write
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        // The lock must be free during the job: run_job locks mutex_ for its retry wait, and post
        // and wait_idle need it meanwhile.
        lock.unlock();
        if (!store) store = std::make_unique<HistoryStore>(path_);
        run_job(*store, job);
        lock.lock();
        busy_ = false;
        // Notified only on an empty queue, matching wait_idle's predicate.
        if (jobs_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

// A damaged status means the store moved the file aside and opened a new one, so the job runs once
// more there; a second damaged result is not re-run.
void HistoryKeeper::run_job(HistoryStore& store, const Job& job) {
    StoreStatus status = job(store);
    // The damaged file is aside now: the job goes to the new one.
    if (status == StoreStatus::damaged) status = job(store);
    bool told = false;
    // The job is retried every retry_ms_ with one log line for the whole wait; with the default
    // 5000 ms it reads "every 5 s". wait_for returns true only when stopping_ is set, which drops
    // this job.
    while (status == StoreStatus::busy) {
        if (!told) {
            log_line(QStringLiteral("History database is locked by another program; trying "
                                    "again every %1 s")
                         .arg(retry_ms_ / 1000.0));
            told = true;
        }
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(retry_ms_),
                               [this] { return stopping_; })) {
                log_line("History: a change was given up, the database stayed locked");
                return;
            }
        }
        status = job(store);
    }
    if (told && status == StoreStatus::ok) {
        log_line("History database is free again; the waiting change is written");
    }
}

// Returns the handle at once with id 0. The job fills it on ok, and only then posts `written` with
// the new id. Turning history off before the job runs saves nothing and leaves the id 0; with
// keep_images off the entry carries neither PNG nor thumbnail.
SharedEntryHandle HistoryKeeper::record(NewAnalysis analysis, std::function<void(qint64)> written) {
    auto handle = std::make_shared<EntryHandle>();
    post([handle, analysis = std::move(analysis),
          written = std::move(written)](HistoryStore& store) {
        const HistorySettings settings = load_history_settings();
        if (!settings.enabled) return StoreStatus::ok;
        HistoryEntry entry;
        entry.started = analysis.started;
        entry.prompt = analysis.prompt;
        entry.model = analysis.model;
        entry.ending = analysis.ending;
        entry.transcript = analysis.transcript;
        entry.conversation = analysis.conversation;
        if (settings.keep_images) {
            entry.png = analysis.png;
            entry.thumbnail = make_thumbnail(analysis.image);
        }
        // add may drop the PNG and then the thumbnail to fit the cap, and sets entry.id only on
        // ok.
        const StoreStatus status = store.add(entry, settings.cap_bytes);
        report(status, store, "the analysis");
        if (status == StoreStatus::ok) {
            handle->id = entry.id;
            if (written) UiDispatcher::post(0, [written, id = entry.id] { written(id); });
        }
        return status;
    });
    return handle;
}

// Wraps the id of an entry already in the store, so follow-ups on it go through record_follow_up
// like those on a fresh record.
SharedEntryHandle HistoryKeeper::handle_for(qint64 id) {
    return std::make_shared<EntryHandle>(EntryHandle{id});
}

void HistoryKeeper::record_follow_up(SharedEntryHandle entry, QString transcript,
                                     Conversation conversation, Ending ending) {
    post([entry = std::move(entry), transcript = std::move(transcript),
          conversation = std::move(conversation), ending](HistoryStore& store) {
        // Not written (history off, a full disk): nothing to update.
        if (entry->id == 0) return StoreStatus::ok;
        const HistorySettings settings = load_history_settings();
        if (!settings.enabled) return StoreStatus::ok;
        const StoreStatus status =
            store.update(entry->id, transcript, conversation, ending, settings.cap_bytes);
        report(status, store, "the follow-up");
        return status;
    });
}

// trim's busy and damaged results are returned unlogged so run_job retries or re-runs them; other
// failures get one line.
void HistoryKeeper::apply_settings() {
    post([](HistoryStore& store) {
        const StoreStatus status = store.trim(load_history_settings().cap_bytes);
        if (status == StoreStatus::ok) return status;
        if (status != StoreStatus::busy && status != StoreStatus::damaged) {
            log_line(QStringLiteral("History: the oldest entries were not deleted for the new "
                                    "size limit (%1)")
                         .arg(store.last_error()));
        }
        return status;
    });
}

void HistoryKeeper::find(QString query, int limit, qint64 before_id,
                         std::function<void(std::vector<HistoryRow>)> done) {
    // before_id pages the list: only entries with a lower id come back, and 0 starts from the
    // newest.
    post([query = std::move(query), limit, before_id, done = std::move(done)](HistoryStore& store) {
        std::vector<HistoryRow> rows = store.find(query, limit, before_id);
        // Decoded here rather than on the UI thread, which only shows them.
        for (HistoryRow& row : rows) {
            if (!row.thumbnail.isEmpty()) row.picture = QImage::fromData(row.thumbnail, "png");
        }
        // The rows are moved into the UI task; done receives them there.
        UiDispatcher::post(0, [done, rows = std::move(rows)] { done(rows); });
        return StoreStatus::ok;
    });
}

void HistoryKeeper::load(qint64 id, std::function<void(std::optional<HistoryEntry>)> done) {
    post([id, done = std::move(done)](HistoryStore& store) {
        // store.load runs on the worker thread when the capture is initialised; a missing id or a
        // read error reaches done as nullopt.
        UiDispatcher::post(0, [done, entry = store.load(id)] { done(entry); });
        return StoreStatus::ok;
    });
}

void HistoryKeeper::remove(qint64 id, std::function<void()> done) {
    post([id, done = std::move(done)](HistoryStore& store) {
        const StoreStatus status = store.remove(id);
        // done is withheld on busy, so a retried removal calls it once, after the attempt that got
        // through; it still runs after a failure, and never if the keeper stops while the database
        // stays locked.
        if (status != StoreStatus::busy && done) UiDispatcher::post(0, done);
        return status;
    });
}

void HistoryKeeper::remove_all(std::function<void()> done) {
    post([done = std::move(done)](HistoryStore& store) {
        const StoreStatus status = store.remove_all();
        // Same rule as remove: done runs once, on any result but busy.
        if (status != StoreStatus::busy && done) UiDispatcher::post(0, done);
        return status;
    });
}

}  // namespace orvelle
