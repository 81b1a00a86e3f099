#pragma once

#include <functional>

namespace orvelle {

// The one way any thread hands work to the UI thread: a queued hop onto the
// UI thread, then the toolkit's own timer for the delay.
class UiDispatcher final {
public:
    using Action = std::function<void()>;

    // Runs `action` on the UI thread no sooner than `delay_ms` from now.
    // Callable from any thread, the UI thread included. Actions posted after
    // the UI loop has ended never run.
    static void post(int delay_ms, Action action);
};

}  // namespace orvelle
