#pragma once

#include <QString>

#include <functional>

class QPushButton;
class QWidget;

namespace orvelle {

// Whether a window stays above the others (the windows that ask the user
// something) or opens among them (the waiting and result windows).
enum class Stacking { normal, on_top };

// Every window of the program is made here, and all follow one rule for
// their owner: a window the program opens of its own accord (prompt choice,
// waiting, result, About) is owned by the hidden root window; a dialog is
// owned by the window it serves (the prompt-editing dialogs by their
// prompt-choice window), so it goes when that window goes. Each is deleted
// when closed and carries `name` as its object name.
//
// Screen readers are told what kind of window it is: one on top asks the
// user something and is a dialog, the others are frames.
QWidget* make_window(QWidget* owner, const QString& title, const char* name, Stacking stacking);

// A push button carrying `name` as its object name. Enter on it, once it has
// the keyboard focus, presses it (as Space does).
QPushButton* make_button(const QString& caption, const char* name, QWidget* parent = nullptr);

// Gives `start` the keyboard focus in `window`, with its focus ring drawn
// once the window is active, as after a Tab: the user sees at once where the
// keyboard is. Call before showing the window.
void focus_on_open(QWidget* window, QWidget* start);

// Enter and Escape for a whole window. Enter presses the push button that has
// the keyboard focus, and runs `main_action` anywhere else; Escape runs
// `cancel_action`. Either may be empty: a window without a main action keeps
// Enter for its fields (a new line in a text field) and its buttons.
void bind_window_keys(QWidget* window, std::function<void()> main_action,
                      std::function<void()> cancel_action);

}  // namespace orvelle
