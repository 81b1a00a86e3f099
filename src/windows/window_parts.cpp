#include "windows/window_parts.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QShortcut>
#include <QWidget>

namespace orvelle {
namespace {

constexpr char kRoleProperty[] = "orvelle_accessible_role";

// Qt presents a plain top-level QWidget as a "filler", so Orca does not
// announce it when it opens or gains focus; this factory, asked before Qt's,
// gives our windows their proper role.
QAccessibleInterface* window_interface(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QWidget") || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    const QVariant role = widget->property(kRoleProperty);
    if (!widget->isWindow() || !role.isValid()) return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Role(role.toInt()));
}

// Qt draws focus rings only in a window reached by keyboard, and drops that
// mark when the window manager activates it.
class RingOnActivation final : public QObject {
public:
    explicit RingOnActivation(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::WindowActivate) {
            window_->setAttribute(Qt::WA_KeyboardFocusChange);
            if (QWidget* focus = window_->focusWidget()) focus->update();
            window_->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QWidget* window_;
};

void install_window_roles() {
    static const bool installed = [] {
        QAccessible::installFactory(window_interface);
        return true;
    }();
    (void)installed;
}

}  // namespace

QWidget* make_window(QWidget* owner, const QString& title, const char* name, Stacking stacking) {
    install_window_roles();
    Qt::WindowFlags flags = Qt::Window;
    if (stacking == Stacking::on_top) flags |= Qt::WindowStaysOnTopHint;
    auto* window = new QWidget(owner, flags);
    window->setProperty(kRoleProperty, int(stacking == Stacking::on_top ? QAccessible::Dialog
                                                                        : QAccessible::Window));
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QLatin1String(name));
    window->setWindowTitle(title);
    return window;
}

QPushButton* make_button(const QString& caption, const char* name, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    // Outside a QDialog a push button ignores Enter; with auto-default it
    // takes Enter like Space while it has the focus.
    button->setAutoDefault(true);
    return button;
}

void focus_on_open(QWidget* window, QWidget* start) {
    start->setFocus(Qt::TabFocusReason);
    new RingOnActivation(window);
}

void bind_window_keys(QWidget* window, std::function<void()> main_action,
                      std::function<void()> cancel_action) {
    if (main_action) {
        // A window-wide Enter would otherwise beat the focused button to the
        // key: Enter on "取消(Esc)" would send the image it was meant to keep.
        const auto on_enter = [window, main_action = std::move(main_action)] {
            auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
            if (button != nullptr && button->window() == window) {
                if (button->isEnabled()) button->click();
                return;
            }
            main_action();
        };
        for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            QObject::connect(new QShortcut(key, window), &QShortcut::activated, window, on_enter);
        }
    }
    if (cancel_action) {
        QObject::connect(new QShortcut(Qt::Key_Escape, window), &QShortcut::activated, window,
                         std::move(cancel_action));
    }
}

}  // namespace orvelle
