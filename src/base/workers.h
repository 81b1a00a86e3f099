#pragma once

#include <functional>

namespace orvelle {

// Worker threads for requests. Each runs one job and ends; the process waits
// for the ones still in flight before it ends (their results are dropped,
// since the UI loop no longer runs).
//
// start_worker() is called on the UI thread only; the jobs run on their own
// threads and may post back through UiDispatcher.
void start_worker(std::function<void()> job);

// Joins every worker started so far. Called once after the UI loop ended.
// While it waits, workers_stopping() is true, so requests in flight drop
// their transfers at once and the process ends promptly.
void join_workers();

// True while join_workers() waits: a worker's request gives up at once (its
// result would be dropped anyway). Any thread.
bool workers_stopping();

// Workers started and not yet finished (for tests and diagnostics).
int workers_in_flight();

}  // namespace orvelle
