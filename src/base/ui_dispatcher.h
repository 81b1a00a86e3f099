#pragma once

#include <functional>

namespace orvelle {

// The one way any thread hands work to the UI thread.
class UiDispatcher final {
public:
    using Action = std::function<void()>;

    // No sooner than `delay_ms`. Any thread, the UI thread included. Actions
    // posted after the UI loop has ended never run.
    static void post(int delay_ms, Action action);
};

}  // namespace orvelle
