#pragma once

#include <QString>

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
QWidget* make_window(QWidget* owner, const QString& title, const char* name, Stacking stacking);

// A push button carrying `name` as its object name.
QPushButton* make_button(const QString& caption, const char* name, QWidget* parent = nullptr);

}  // namespace orvelle
