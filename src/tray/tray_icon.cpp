#include "tray/tray_icon.h"

#include "base/diagnostics.h"
#include "base/ui_dispatcher.h"
#include "platform/desktop_session.h"
#include "process/process_state.h"
#include "storage/resource_files.h"
#include "tray/about_window.h"
#include "tray/icon_image.h"
#include "windows/history_window.h"
#include "windows/settings_window.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>

namespace orvelle {
namespace {

// The watcher and F2 read the settings file instead; this copy only follows
// the picks made here. UI thread only.
QString trigger_mode;

QString hotkey_item_text(QKeyCombination hotkey) {
    return QStringLiteral("快捷键触发 (按%1)")
        .arg(QKeySequence(hotkey).toString(QKeySequence::NativeText));
}

QAction* add_mode_item(QMenu* menu, const QString& text, const QString& name, const QString& mode) {
    QAction* item = menu->addAction(text);
    item->setObjectName(name);
    // Plain check items, deliberately not an exclusive group: with a mode
    // that is neither, neither item may show a mark.
    item->setCheckable(true);
    QObject::connect(item, &QAction::triggered, item, [mode] { change_trigger_mode(mode); });
    return item;
}

// Qt flips a check item's own mark when it is clicked, so the marks are set
// from trigger_mode whenever the submenu opens.
void add_mode_menu(QMenu* menu) {
    QMenu* mode_menu = menu->addMenu(QStringLiteral("分析动作触发模式"));
    mode_menu->setObjectName(QStringLiteral("trigger_mode_menu"));
    QAction* auto_item = add_mode_item(mode_menu, QStringLiteral("实时自动触发"),
                                       QStringLiteral("auto_mode_item"), kAutoMode);
    QAction* hotkey_item = add_mode_item(mode_menu, hotkey_item_text(load_hotkey()),
                                         QStringLiteral("hotkey_mode_item"), kHotkeyMode);
    QObject::connect(mode_menu, &QMenu::aboutToShow, mode_menu, [auto_item, hotkey_item] {
        auto_item->setChecked(trigger_mode == kAutoMode);
        hotkey_item->setChecked(trigger_mode == kHotkeyMode);
        hotkey_item->setText(hotkey_item_text(load_hotkey()));
    });
}

QMenu* build_tray_menu(QWidget* root_window) {
    auto* menu = new QMenu(root_window);
    menu->setObjectName(QStringLiteral("tray_menu"));
    add_mode_menu(menu);

    QAction* about_item = menu->addAction(QStringLiteral("关于"));
    about_item->setObjectName(QStringLiteral("about_item"));
    QObject::connect(about_item, &QAction::triggered, about_item,
                     [] { UiDispatcher::post(0, [] { show_about_dialog(); }); });

    QAction* history_item = menu->addAction(QStringLiteral("历史记录"));
    history_item->setObjectName(QStringLiteral("history_item"));
    QObject::connect(history_item, &QAction::triggered, history_item,
                     [] { UiDispatcher::post(0, [] { show_history_window(); }); });
    QAction* settings_item = menu->addAction(QStringLiteral("设置"));
    settings_item->setObjectName(QStringLiteral("settings_item"));
    QObject::connect(settings_item, &QAction::triggered, settings_item,
                     [] { UiDispatcher::post(0, [] { show_settings_window(); }); });

    QAction* exit_item = menu->addAction(QStringLiteral("退出"));
    exit_item->setObjectName(QStringLiteral("exit_item"));
    QObject::connect(exit_item, &QAction::triggered, exit_item, [] { handle_exit(root); });
    return menu;
}

}  // namespace

void setup_tray_icon(QWidget* root_window) {
    const QPixmap image = load_icon_image();
    trigger_mode = load_trigger_mode();

    QIcon tray_image(image);
    if (tray_icon_is_template()) {
        tray_image = QIcon(QPixmap::fromImage(menu_bar_template(image.toImage())));
        tray_image.setIsMask(true);
    }
    auto* tray = new QSystemTrayIcon(tray_image, root_window);
    tray->setObjectName(QStringLiteral("ClipboardWatcher"));
    tray->setToolTip(QStringLiteral("Orvelle"));
    tray->setContextMenu(build_tray_menu(root_window));
    icon = tray;

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Common on GNOME without an AppIndicator extension. Qt docks the icon
        // by itself should a tray start later.
        log_line(
            "System tray not available: the tray icon will appear once a system tray runs; "
            "meanwhile `orvelle --mode auto|hotkey` switches the trigger mode and "
            "`orvelle --quit` ends Orvelle");
    }
    tray->show();
}

void refresh_trigger_mode() { trigger_mode = load_trigger_mode(); }

bool change_trigger_mode(const QString& mode) {
    // The menu takes the new mode only once the file holds it, so the mark
    // never shows a mode the watcher and F2 do not see.
    if (!save_trigger_mode(mode)) {
        return false;
    }
    trigger_mode = mode;
    log_line(QStringLiteral("Trigger mode changed to: %1").arg(mode));
    return true;
}

}  // namespace orvelle
