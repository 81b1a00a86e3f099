#include "base/workers.h"

#include "base/diagnostics.h"

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <thread>

namespace orvelle {
namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Touched on the UI thread only (start and join); the workers themselves only
// set their own `done` flag.
// Never destroyed: when the toolkit ends the process with exit() (the X
// connection lost at logout, say), destroying a thread that was not joined
// would abort the process instead of letting it end.
std::list<Worker>& workers() {
    static auto* list = new std::list<Worker>;
    return *list;
}

std::atomic<int> in_flight{0};
std::atomic<bool> stopping{false};

void reap_finished() {
    auto& list = workers();
    for (auto it = list.begin(); it != list.end();) {
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

void start_worker(std::function<void()> job) {
    reap_finished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    in_flight.fetch_add(1);
    std::thread thread([job = std::move(job), done] {
        try {
            job();
        } catch (const std::exception& error) {
            log_error(std::string("Worker failed: ") + error.what());
        } catch (...) {
            log_error("Worker failed with an unknown error");
        }
        in_flight.fetch_sub(1);
        done->store(true, std::memory_order_release);
    });
    workers().push_back(Worker{std::move(thread), std::move(done)});
}

void join_workers() {
    // Nobody is left to see the results: an answer still streaming (or a
    // service that takes minutes) must not hold the process open.
    stopping.store(true, std::memory_order_release);
    for (auto& worker : workers()) {
        worker.thread.join();
    }
    workers().clear();
    stopping.store(false, std::memory_order_release);
}

bool workers_stopping() { return stopping.load(std::memory_order_acquire); }

int workers_in_flight() { return in_flight.load(); }

}  // namespace orvelle
