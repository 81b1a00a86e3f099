#include "tray/about_window.h"

#include "process/process_state.h"
#include "tray/icon_image.h"
#include "windows/window_parts.h"
#include "windows/window_placement.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#ifndef ORVELLE_SHORT_VERSION
#define ORVELLE_SHORT_VERSION "unknown"
#endif

namespace orvelle {

void show_about_dialog() {
    // Loaded before any widget exists, so a missing icon leaves no half-built
    // window behind.
    const QPixmap image = load_icon_image();

    QWidget* window = make_window(root, QStringLiteral("关于"), "about_window", Stacking::on_top);

    // Each label keeps 10 px above and below itself, so 20 px lie between them.
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(20);

    auto* picture = new QLabel(window);
    picture->setObjectName(QStringLiteral("about_icon"));
    picture->setPixmap(image);
    picture->setAccessibleName(QStringLiteral("Orvelle 图标"));
    picture->setAccessibleDescription(QStringLiteral("Orvelle截图伴侣的图标"));
    picture->setAlignment(Qt::AlignCenter);
    layout->addWidget(picture);

    auto* text = new QLabel(QStringLiteral("Orvelle截图伴侣 v" ORVELLE_SHORT_VERSION
                                           "\n© Orvelle 开发团队 保留所有权利"),
                            window);
    text->setObjectName(QStringLiteral("about_text"));
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);

    bind_window_keys(window, {}, [window] { window->close(); });

    window->adjustSize();
    show_on_screen(window, pointer_screen(), /*activate=*/true);
}

}  // namespace orvelle
