#pragma once

#include <QString>

#include <functional>

class QPushButton;
class QWidget;

namespace orvelle {

// Windows that ask the user something stay on top.
enum class Stacking { normal, on_top };

// Every window is made here. A dialog is owned by the window it serves, so it
// goes with it; others by the hidden root. Deleted when closed. A window on
// top is a dialog to screen readers, the others are frames.
QWidget* make_window(QWidget* owner, const QString& title, const char* name, Stacking stacking);

// Enter on a focused button presses it, as Space does.
QPushButton* make_button(const QString& caption, const char* name, QWidget* parent = nullptr);

// With the focus ring drawn, as after a Tab, so the user sees at once where
// the keyboard is. Call before showing the window.
void focus_on_open(QWidget* window, QWidget* start);

// Enter on a focused push button presses it, elsewhere runs `main_action`.
// Without a main action Enter stays with the fields (a new line in a text).
void bind_window_keys(QWidget* window, std::function<void()> main_action,
                      std::function<void()> cancel_action);

}  // namespace orvelle
