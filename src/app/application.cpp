#include "app/application.h"

#include "app/autostart.h"
#include "app/command_handling.h"
#include "app/command_line.h"
#include "app/orvelle_application.h"
#include "app/settings_apply.h"
#include "app/single_instance.h"
#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "base/workers.h"
#include "capture/clipboard_watcher.h"
#include "capture/hotkey.h"
#include "history/history_keeper.h"
#include "platform/autostart.h"
#include "platform/desktop_session.h"
#include "platform/display_loss.h"
#include "platform/exit_signals.h"
#include "platform/key_listener.h"
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "tray/tray_icon.h"
#include "vision/vision_client.h"
#include "windows/settings_window.h"

#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>
#include <QThread>

#include <exception>

namespace orvelle {
namespace {

// UI thread only.
bool exit_requested = false;

void set_up_application(OrvelleApplication& app) {
    // SIGINT and SIGTERM are read in every event loop, the error box's own
    // included: ending the loops closes the box, and start-up then goes no further.
    watch_exit_signals(&app, [] {
        exit_requested = true;
        handle_exit(root);
    });
    app.setApplicationName(QStringLiteral("orvelle"));
    // No display name: Qt would append it to every window title ("关于 — Orvelle").
    // Closing the last window must not end a tray program.
    app.setQuitOnLastWindowClosed(false);
    check_start_arguments(app);
}

// Each press the desktop's portal reports is a hotkey press like any other.
std::unique_ptr<KeyListener> start_key_listeners(QObject* app) {
    log_line("Starting key listener");
    std::unique_ptr<KeyListener> listener = make_key_listener();
    const QKeyCombination hotkey = load_hotkey();
    listener->set_hotkey(hotkey);
    listener->start(on_press);
    set_hotkey_listener(listener.get());
    start_desktop_session_integration(
        app, clipboard_watcher().source(), [] { on_press(Key::Hotkey); }, hotkey);
    return listener;
}

void install_settings() {
    install_settings_actions(
        {apply_saved_settings, [] { return QFile::exists(autostart_entry_path()); },
         [](bool on, QString* message) {
             return on ? enable_autostart(message) : disable_autostart(message);
         }});
}

// The listener must not hold the process open; workers in flight are waited
// for, and what they post is never run.
void end_running(KeyListener& listener) {
    set_hotkey_listener(nullptr);
    listener.stop();
    join_workers();
    // Its kept connections are closed while libcurl is still set up.
    client.reset();
    history.reset();
    root = nullptr;
}

}  // namespace

int run_application(int argc, char** argv) {
    // A short command needs no display.
    if (is_command_invocation(argc, argv)) {
        return run_command_line(argc, argv);
    }
    catch_exit_signals();
    watch_for_display_loss();
    choose_qt_platform(argc, argv);

    OrvelleApplication app(argc, argv);
    set_up_application(app);

    SingleInstance instance;
    if (!instance.claim()) {
        log_line("Orvelle is already running");
        return 0;
    }

    try {
        // A service on the user's own machine may need no key; the vendor's does.
        const bool key_missing = !make_client_from_settings();
        if (key_missing) {
            QMessageBox::critical(nullptr, QStringLiteral("错误"),
                                  QStringLiteral("API Key 未设置"));
            if (exit_requested) {
                return 0;
            }
        }

        history = std::make_unique<HistoryKeeper>(resource_path(kHistoryFile));

        reset_last_image();
        QWidget root_window;
        root_window.setObjectName(QStringLiteral("root"));
        root_window.hide();
        root = &root_window;

        setup_tray_icon(root);

        check_clipboard_periodically(root);

        std::unique_ptr<KeyListener> listener = start_key_listeners(&app);
        install_settings();
        if (key_missing) {
            show_settings_window();
        }

        // Answered by the loop, so not before it runs.
        instance.serve(handle_command);

        const int status = app.exec();
        instance.release();

        end_running(*listener);
        return status;
    } catch (const std::exception& error) {
        log_error(std::string("Start-up failed: ") + error.what());
        join_workers();
        history.reset();
        return 1;
    }
}

}  // namespace orvelle
