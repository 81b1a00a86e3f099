// Placeholder until the X11 RECORD listener lands: reports that F2 is
// unavailable and delivers nothing.
#include "capture/key_listener.h"

#include "app/diagnostics.h"

namespace orvelle {
namespace {

class NullKeyListener final : public KeyListener {
public:
    bool start(Callback) override {
        log_line("Global key listener unavailable: F2 will not work; \"auto\" mode still works");
        return false;
    }
    void stop() override {}
};

}  // namespace

std::unique_ptr<KeyListener> make_key_listener() { return std::make_unique<NullKeyListener>(); }

}  // namespace orvelle
