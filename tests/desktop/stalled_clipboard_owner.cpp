// A clipboard owner that offers a PNG image through the compositor's
// wlroots data-control protocol and never sends it: every pipe it is handed
// stays open and empty. Writes "ready" once it owns the clipboard, "asked"
// for each request, and runs until it loses the clipboard or is killed.
#include <wayland-client.h>
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Filled by the registry listener during the first roundtrip in main.
struct Globals {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    // Keeps the first seat advertised; for the manager, the last one advertised wins. Both are
    // bound at version 1.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->seat == nullptr) {
        globals->seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        globals->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

// The descriptors are kept open and never written, so whoever reads the other end waits with no
// data and no end of file.
std::vector<int> held_pipes;
bool cancelled = false;

// Called once per paste request; each request adds one held descriptor and prints one "asked".
void on_send(void*, zwlr_data_control_source_v1*, const char*, int fd) {
    held_pipes.push_back(fd);
    std::puts("asked");
    std::fflush(stdout);
}

// Set when another client takes the selection; this ends the loop in main.
void on_cancelled(void*, zwlr_data_control_source_v1*) { cancelled = true; }

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr) {
        std::fputs("no Wayland compositor\n", stderr);
        return 1;
    }
    Globals globals;
    static const wl_registry_listener registry_listener = {&on_global, &on_global_remove};
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, &globals);
    // Delivers the registry's globals to on_global before they are checked.
    wl_display_roundtrip(display);
    if (globals.seat == nullptr || globals.manager == nullptr) {
        std::fputs("the compositor offers no seat or no wlr data-control\n", stderr);
        return 1;
    }
    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(globals.manager);
    static const zwlr_data_control_source_v1_listener source_listener = {&on_send, &on_cancelled};
    zwlr_data_control_source_v1_add_listener(source, &source_listener, nullptr);
    zwlr_data_control_source_v1_offer(source, "image/png");
    zwlr_data_control_device_v1* device =
        zwlr_data_control_manager_v1_get_data_device(globals.manager, globals.seat);
    zwlr_data_control_device_v1_set_selection(device, source);
    // Makes sure the compositor has processed set_selection before "ready" says the clipboard is
    // owned.
    wl_display_roundtrip(display);
    std::puts("ready");
    std::fflush(stdout);
    // Stops when the source is cancelled or when dispatch fails (-1, for example when the
    // connection is lost); both exit with status 0.
    while (!cancelled && wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
