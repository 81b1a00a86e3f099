#pragma once

#include <QString>

class QWidget;

namespace orvelle {

// The placeholder the follow-up entry shows while it is empty and unfocused.
inline const QString kEntryPlaceholder = QStringLiteral("试着追问一下AI");

// Builds and shows the result window of one analysis: `result` as a read-only
// transcript, an entry for up to two follow-up questions, and buttons to copy
// the transcript and to close. It opens quietly (no focus, not on top) on the
// screen under the mouse pointer; returns it (it deletes itself when closed).
// UI thread.
QWidget* display_result_popup(const QString& result);

}  // namespace orvelle
