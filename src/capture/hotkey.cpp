/*
 * Reacts to key presses on the key-listener thread: only the hotkey passes, and in hotkey trigger
 * mode with a last image present it posts a task that opens the analysis confirmation on the UI
 * thread.
 */
#include "capture/hotkey.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "capture/clipboard_watcher.h"
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "windows/analysis_window.h"

#include <QPointer>

namespace orvelle {

void on_press(Key key) {
    if (key != Key::Hotkey) {
        return;
    }
    log_line(hotkey_text(load_hotkey()) + QStringLiteral(" key pressed!"));
    handle_hotkey(root);
}

void handle_hotkey(QWidget* root_window) {
    const QString trigger_mode = load_trigger_mode();
    if (trigger_mode == kHotkeyMode && last_image_present.load(std::memory_order_acquire)) {
        // last_image itself is read on the UI thread, when the action runs.
        UiDispatcher::post(0, [target = QPointer<QWidget>(root_window)] {
            use_last_image(
                [target](const QImage& image) { show_analysis_confirmation(target, image); });
        });
        return;
    }
    log_line("Conditions not met for showing analysis");
}

}  // namespace orvelle
