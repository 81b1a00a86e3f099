#pragma once

#include "history/history_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>

class QWidget;

namespace orvelle {

// Set on the UI thread once nobody waits for an answer any more (its window
// closed); the worker's request sees it and stops the transfer.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

// The placeholder the follow-up entry shows while it is empty and unfocused.
inline const QString kEntryPlaceholder = QStringLiteral("试着追问一下AI");

// What the history keeps of the analysis a result window shows, besides its
// transcript: it is written once the first answer is whole.
struct AnalysisRecord {
    QDateTime started;
    QString prompt;
    QImage image;
    QByteArray png;  // as it was sent
};

// Builds and shows the result window of one analysis: `result` as a read-only
// transcript, rendered as Markdown, an entry for up to two follow-up
// questions, and buttons to copy the transcript and to close. It opens
// quietly (no focus, not on top) on the screen under the mouse pointer;
// returns it (it deletes itself when closed). UI thread.
QWidget* display_result_popup(const QString& result,
                              std::optional<AnalysisRecord> record = std::nullopt);

// The same window for an analysis whose answer is still arriving: it opens
// empty, add_to_arriving_result() appends each piece, finish_arriving_result()
// gives the whole answer as it is to be shown (it replaces the pieces when it
// differs from them) and writes the "Displaying Result: " line; the history
// keeps it with `record`. Until then no follow-up can be sent. Closing the
// window before the answer is whole sets `cancel`. UI thread.
QWidget* open_arriving_result_popup(CancelFlag cancel);
void add_to_arriving_result(QWidget* window, const QString& piece);
void finish_arriving_result(QWidget* window, const QString& result,
                            std::optional<AnalysisRecord> record = std::nullopt);

// The result window for a kept entry: its answer and follow-ups as they were,
// and as many more follow-ups as the entry has left, which update it.
QWidget* display_history_entry(const HistoryEntry& entry);

// Tells the user, without taking the focus, that an answer in `window` is
// whole: the tray's message names the window, and the window asks for
// attention. Nothing when the window is the active one already. UI thread.
void announce_answer(QWidget* window);

}  // namespace orvelle
