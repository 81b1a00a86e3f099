#include "windows/window_placement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace orvelle {

QScreen* pointer_screen() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
        return screen;
    }
    return QGuiApplication::primaryScreen();
}

void show_on_screen(QWidget* window, QScreen* screen, bool activate) {
    if (screen != nullptr) {
        // Before the window exists natively, so it is created for this
        // screen's pixel ratio instead of the primary screen's.
        window->setScreen(screen);
        const QRect area = screen->availableGeometry();
        const QSize size = window->size();
        const int x = area.x() + std::max(0, (area.width() - size.width()) / 2);
        const int y = area.y() + std::max(0, (area.height() - size.height()) / 2);
        window->move(x, y);
    }
    window->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    window->show();
    if (activate) {
        window->raise();
        window->activateWindow();
    }
}

}  // namespace orvelle
