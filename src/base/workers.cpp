#include "base/workers.h"

#include "base/diagnostics.h"

#include <exception>

namespace orvelle {
namespace {

// Never destroyed: when the toolkit ends the process with exit() (the X
// connection lost at logout, say), destroying a thread that was not joined
// would abort the process instead of letting it end.
WorkerGroup* const program_workers = new WorkerGroup;

// The group whose job runs on this thread, if any.
thread_local const WorkerGroup* current_group = nullptr;

}  // namespace

WorkerGroup::~WorkerGroup() { join_all(); }

void WorkerGroup::reap_finished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void WorkerGroup::start(std::function<void()> job) {
    reap_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    in_flight_.fetch_add(1);
    std::thread thread([this, job = std::move(job), done] {
        current_group = this;
        try {
            job();
        } catch (const std::exception& error) {
            log_error(std::string("Worker failed: ") + error.what());
        } catch (...) {
            log_error("Worker failed with an unknown error");
        }
        in_flight_.fetch_sub(1);
        done->store(true, std::memory_order_release);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
}

void WorkerGroup::join_all() {
    // Nobody is left to see the results: an answer still streaming (or a
    // service that takes minutes) must not hold the process open.
    stopping_.store(true, std::memory_order_release);
    for (auto& worker : workers_) {
        worker.thread.join();
    }
    workers_.clear();
    stopping_.store(false, std::memory_order_release);
}

void start_worker(std::function<void()> job) { program_workers->start(std::move(job)); }

void join_workers() { program_workers->join_all(); }

bool workers_stopping() {
    return (current_group != nullptr ? current_group : program_workers)->stopping();
}

int workers_in_flight() { return program_workers->in_flight(); }

}  // namespace orvelle
