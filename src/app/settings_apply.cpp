/*
 * Rebuilds runtime state from saved settings. make_client_from_settings replaces the shared vision
 * client; apply_saved_settings then gives the saved hotkey to the registered listener, refreshes
 * the trigger mode, lets the history keeper reapply its settings and logs the result. The
 * listener, set through set_hotkey_listener, is used only while non-null.
 */
#include "app/settings_apply.h"

#include "base/diagnostics.h"
#include "history/history_keeper.h"
#include "platform/key_listener.h"
#include "process/process_state.h"
#include "storage/key_store.h"
#include "storage/resource_files.h"
#include "tray/tray_icon.h"
#include "vision/vision_client.h"

#include <exception>
#include <string>

namespace orvelle {
namespace {

KeyListener* hotkey_listener = nullptr;  // UI thread only

}  // namespace

bool make_client_from_settings() {
    const std::optional<std::string> key = load_key();
    ServiceSettings settings = load_service_settings();
    // A missing key drops the client only when the base URL needs one; otherwise the client is
    // built with an empty key.
    if (!key && needs_api_key(settings.base_url)) {
        client.reset();
        return false;
    }
    client = std::make_unique<VisionClient>(key.value_or(std::string()), std::move(settings));
    return true;
}

void set_hotkey_listener(KeyListener* listener) { hotkey_listener = listener; }

void apply_saved_settings() {
    try {
        if (!make_client_from_settings()) {
            log_line("Settings applied: no API key is set, so no analysis is sent");
        }
    } catch (const std::exception& error) {
        // The old client stays: a damaged key file is no reason to stop a
        // working one.
        log_line(std::string("Settings applied without a new key: ") + error.what());
    }
    if (hotkey_listener != nullptr) {
        hotkey_listener->set_hotkey(load_hotkey());
    }
    refresh_trigger_mode();
    if (history) history->apply_settings();
    log_line(QStringLiteral("Settings applied: hotkey %1").arg(hotkey_text(load_hotkey())));
}

}  // namespace orvelle
