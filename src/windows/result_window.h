#pragma once

#include "windows/answer_stream.h"

#include <QString>

class QWidget;

namespace orvelle {

// The placeholder the follow-up entry shows while it is empty and unfocused.
inline const QString kEntryPlaceholder = QStringLiteral("试着追问一下AI");

// Builds and shows the result window of one analysis: `result` as a read-only
// transcript, rendered as Markdown, an entry for up to two follow-up
// questions, and buttons to copy the transcript and to close. It opens
// quietly (no focus, not on top) on the screen under the mouse pointer;
// returns it (it deletes itself when closed). UI thread.
QWidget* display_result_popup(const QString& result);

// The same window for an analysis whose answer is still arriving: it opens
// empty, add_to_arriving_result() appends each piece, finish_arriving_result()
// gives the whole answer as it is to be shown (it replaces the pieces when it
// differs from them) and writes the "Displaying Result: " line. Until then no
// follow-up can be sent. Closing the window before the answer is whole sets
// `cancel`. UI thread.
QWidget* open_arriving_result_popup(CancelFlag cancel);
void add_to_arriving_result(QWidget* window, const QString& piece);
void finish_arriving_result(QWidget* window, const QString& result);

// Tells the user, without taking the focus, that an answer in `window` is
// whole: the tray's message names the window, and the window asks for
// attention. Nothing when the window is the active one already. UI thread.
void announce_answer(QWidget* window);

}  // namespace orvelle
