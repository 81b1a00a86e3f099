#include "app/command_handling.h"

#include "app/settings_apply.h"
#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "capture/clipboard_watcher.h"
#include "process/process_state.h"
#include "tray/tray_icon.h"
#include "windows/analysis_window.h"
#include "windows/history_window.h"
#include "windows/settings_window.h"

#include <QPointer>

namespace orvelle {

Reply handle_command(const Command& command) {
    log_line(QStringLiteral("Command received: ") + describe_command(command));
    switch (command.kind) {
        case CommandKind::analyze:
            if (!last_image_present.load()) {
                log_line("Conditions not met for showing analysis");
                return Reply::no_image;
            }
            // Posted, as F2 does: the answer goes back before the window is
            // built, and the window shows the image current when it is.
            UiDispatcher::post(0, [target = QPointer<QWidget>(root)] {
                use_last_image(
                    [target](const QImage& image) { show_analysis_confirmation(target, image); });
            });
            return Reply::ok;
        case CommandKind::mode:
            return change_trigger_mode(command.mode) ? Reply::ok : Reply::failed;
        case CommandKind::history:
            UiDispatcher::post(0, [] { show_history_window(); });
            return Reply::ok;
        case CommandKind::settings:
            UiDispatcher::post(0, [] { show_settings_window(); });
            return Reply::ok;
        case CommandKind::reload:
            apply_saved_settings();
            return Reply::ok;
        case CommandKind::quit:
            // The loop ends at its next turn, after the answer has been sent.
            handle_exit(root);
            return Reply::ok;
    }
    return Reply::unknown;
}

}  // namespace orvelle
