#pragma once

#include <chrono>
#include <functional>

namespace orvelle::test {

using namespace std::chrono_literals;

// Polls `condition` (processing Qt events in between) until it holds or the
// timeout passes. Returns whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

}  // namespace orvelle::test
