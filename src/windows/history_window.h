#pragma once

class QWidget;

namespace orvelle {

// How many entries the history window asks for at a time: the newest (or
// the newest that match the search) first, the next page once the list is
// scrolled to its end.
inline constexpr int kHistoryPageSize = 50;

// Shows the window "历史记录": the kept analyses, newest first, a search as
// the user types, and opening, copying, deleting and clearing them. One such
// window at a time: a second call raises the first. UI thread.
QWidget* show_history_window();

}  // namespace orvelle
