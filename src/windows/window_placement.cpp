#include "windows/window_placement.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace orvelle {
namespace {

// Known only once the window manager has framed a window: none before the
// first.
QMargins known_frame_margins() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->frameGeometry() != window->geometry()) {
            const QRect frame = window->frameGeometry();
            const QRect client = window->geometry();
            return {client.left() - frame.left(), client.top() - frame.top(),
                    frame.right() - client.right(), frame.bottom() - client.bottom()};
        }
    }
    return {};
}

QPoint centred_frame_position(const QRect& area, const QSize& frame_size) {
    return {area.x() + std::max(0, (area.width() - frame_size.width()) / 2),
            area.y() + std::max(0, (area.height() - frame_size.height()) / 2)};
}

// The first window of the run is framed with decorations not foreseen at
// show(): the frame, title bar included, is what must sit in the middle.
class CentreOnceFramed final : public QObject {
public:
    CentreOnceFramed(QWidget* window, QScreen* screen)
        : QObject(window), window_(window), screen_(screen) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ &&
            (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
            const QRect frame = window_->frameGeometry();
            if (frame != window_->geometry()) {
                if (screen_) {
                    const QPoint wanted =
                        centred_frame_position(screen_->availableGeometry(), frame.size());
                    if (wanted != frame.topLeft()) {
                        window_->move(wanted);
                    }
                }
                deleteLater();
            }
        }
        return false;
    }

private:
    QWidget* window_;
    QPointer<QScreen> screen_;
};

}  // namespace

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
        // An explicit place: without one the window manager picks its own
        // (a free corner, typically) for the first window of a kind.
        const QMargins margins = known_frame_margins();
        const QSize frame_size = window->size().grownBy(margins);
        window->move(centred_frame_position(screen->availableGeometry(), frame_size));
        if (margins.isNull()) {
            new CentreOnceFramed(window, screen);
        }
    }
    window->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    window->show();
    if (activate) {
        window->raise();
        window->activateWindow();
    }
}

}  // namespace orvelle
