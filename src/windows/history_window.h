#pragma once

class QWidget;

namespace orvelle {

// How many entries the history window lists at most: the newest, or the
// newest that match the search.
inline constexpr int kHistoryListLimit = 200;

// Shows the window "历史记录": the kept analyses, newest first, a search as
// the user types, and opening, copying, deleting and clearing them. One such
// window at a time: a second call raises the first. UI thread.
QWidget* show_history_window();

}  // namespace orvelle
