/*
 * Finds visible top-level windows by objectName: open_window narrows them to at most one, and
 * wait_for_window polls for that one and then waits until it is exposed.
 */
#include "support/widget_finder.h"

#include "support/orvelle_process.h"

#include <QApplication>
#include <QTest>

namespace orvelle::test {

QList<QWidget*> open_windows(const QString& object_name) {
    QList<QWidget*> found;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->objectName() == object_name) found.append(window);
    }
    return found;
}

QWidget* open_window(const QString& object_name) {
    const QList<QWidget*> found = open_windows(object_name);
    EXPECT_LE(found.size(), 1) << "several windows named " << object_name.toStdString();
    return found.isEmpty() ? nullptr : found.first();
}

QWidget* wait_for_window(const QString& object_name) {
    QWidget* window = nullptr;
    // The assignment inside the lambda keeps the last result, so the window found is available
    // once the wait returns.
    wait_until([&] { return (window = open_window(object_name)) != nullptr; });
    if (window != nullptr && !QTest::qWaitForWindowExposed(window)) return nullptr;
    return window;
}

}  // namespace orvelle::test
