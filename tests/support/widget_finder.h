#pragma once

// Finding the widgets the code under test opened, by objectName: top-level
// windows among everything the application shows, and widgets inside them.

#include <gtest/gtest.h>
#include <QList>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace orvelle::test {

// Visible top-level windows with this objectName, in no particular order.
QList<QWidget*> open_windows(const QString& object_name);
// The one such window, or null when none is open (fails when several are).
QWidget* open_window(const QString& object_name);
// Waits for the one such window to be open and shown on the display; null
// when it never is.
QWidget* wait_for_window(const QString& object_name);

// The one widget of type T inside `root` named `name` (of any name when
// empty). Fails the test when there is none (giving null) or several (giving
// the first).
template <class T>
T* find_widget(const QObject* root, const QString& name = {}) {
    const QList<T*> found = root->findChildren<T*>(name);
    if (found.size() == 1) return found.first();
    ADD_FAILURE() << found.size() << " widgets named \"" << name.toStdString() << "\" of type "
                  << T::staticMetaObject.className() << " in \"" << root->objectName().toStdString()
                  << '"';
    return found.isEmpty() ? nullptr : found.first();
}

inline QPushButton* button(const QObject* root, const char* name) {
    return find_widget<QPushButton>(root, QLatin1String(name));
}

}  // namespace orvelle::test
