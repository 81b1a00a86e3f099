#include "windows/window_parts.h"

#include <QPushButton>
#include <QWidget>

namespace orvelle {

QWidget* make_window(QWidget* owner, const QString& title, const char* name, Stacking stacking) {
    Qt::WindowFlags flags = Qt::Window;
    if (stacking == Stacking::on_top) flags |= Qt::WindowStaysOnTopHint;
    auto* window = new QWidget(owner, flags);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setObjectName(QLatin1String(name));
    window->setWindowTitle(title);
    return window;
}

QPushButton* make_button(const QString& caption, const char* name, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    return button;
}

}  // namespace orvelle
