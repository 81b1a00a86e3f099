#pragma once

class QWidget;

namespace orvelle {

// The next page is asked for once the list is scrolled to its end.
inline constexpr int kHistoryPageSize = 50;

// One at a time: a second call raises the first. UI thread.
QWidget* show_history_window();

}  // namespace orvelle
