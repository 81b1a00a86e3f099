#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace orvelle {

// Worker threads, each running one job and ending. The program has one group
// (the functions below use it); a test may make its own. A group is used from
// one thread (the UI thread for the program's); the jobs run on their own.
class WorkerGroup final {
public:
    WorkerGroup() = default;
    // Joins what is still running.
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    void start(std::function<void()> job);
    // Joins every worker started so far; stopping() is true meanwhile.
    void join_all();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    int in_flight() const { return in_flight_.load(); }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished();

    std::list<Worker> workers_;
    std::atomic<int> in_flight_{0};
    std::atomic<bool> stopping_{false};
};

// The program's workers, for requests. start_worker() is called on the UI
// thread only; the jobs may post back through UiDispatcher. The process
// waits for the ones still in flight before it ends (their results are
// dropped, since the UI loop no longer runs).
void start_worker(std::function<void()> job);

// Joins every worker started so far. Called once after the UI loop ended.
// While it waits, workers_stopping() is true, so requests in flight drop
// their transfers at once and the process ends promptly.
void join_workers();

// True while the group that started the calling thread joins its workers (on
// any other thread: while join_workers() waits): a worker's request gives up
// at once, as its result would be dropped anyway.
bool workers_stopping();

// The program's workers started and not yet finished (for tests and diagnostics).
int workers_in_flight();

}  // namespace orvelle
