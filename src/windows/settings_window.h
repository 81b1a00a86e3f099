#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace orvelle {

// What the settings window needs from the rest of the program: the layers
// that own the key listener, the tray and the autostart entry sit above the
// windows, so the program hands these in once at start.
struct SettingsActions {
    // After a save: the client, the hotkey listener and the tray take the
    // new values from the files. UI thread.
    std::function<void()> apply;
    // The start-at-login entry: whether it is there, and writing or
    // removing it (`message` says what was done or why not).
    std::function<bool()> autostart_enabled;
    std::function<bool(bool on, QString* message)> set_autostart;
};

void install_settings_actions(SettingsActions actions);

// Opens the window "Orvelle 设置" (object name "settings_window"), or raises
// the one already open, filled from the key store and "config.json". Saving
// (the "保存" button or Enter) writes the key and the settings and applies
// them at once; Esc or "关闭" closes. UI thread.
QWidget* show_settings_window();

// What the "测试" button found, for the window's line and the tests.
enum class ServiceTest {
    works,
    no_key,
    key_refused,
    unreachable,
    unknown_model,
    bad_address,
    refused_other
};

// Sends one small request (a tiny image and a short question) with these
// values and says how it went; `said` gets the line shown to the user.
// Blocks for as long as the request takes: worker threads only.
ServiceTest test_service(const std::string& api_key, const std::string& base_url,
                         const std::string& model, QString* said);

}  // namespace orvelle
