#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace orvelle {

// The key listener, the tray and the autostart entry belong to layers above
// the windows, so the program hands these in once at start.
struct SettingsActions {
    // After a save; UI thread.
    std::function<void()> apply;
    std::function<bool()> autostart_enabled;
    std::function<bool(bool on, QString* message)> set_autostart;
};

void install_settings_actions(SettingsActions actions);

// Raises the one already open. UI thread.
QWidget* show_settings_window();

enum class ServiceTest {
    works,
    no_key,
    key_refused,
    unreachable,
    unknown_model,
    bad_address,
    refused_other
};

// Blocks for as long as the request takes: worker threads only.
ServiceTest test_service(const std::string& api_key, const std::string& base_url,
                         const std::string& model, QString* said);

}  // namespace orvelle
