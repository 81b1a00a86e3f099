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

// Set on the UI thread once the window closed; the worker's transfer stops.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

inline const QString kEntryPlaceholder = QStringLiteral("试着追问一下AI");

// Written to the history once the first answer is whole.
struct AnalysisRecord {
    QDateTime started;
    QString prompt;
    QImage image;
    QByteArray png;  // as it was sent
};

// Opens quietly (no focus, not on top) under the mouse pointer and deletes
// itself when closed. UI thread.
QWidget* display_result_popup(const QString& result,
                              std::optional<AnalysisRecord> record = std::nullopt);

// No follow-up can be sent until finish_arriving_result(); closing the window
// before sets `cancel`. UI thread.
QWidget* open_arriving_result_popup(CancelFlag cancel);
void add_to_arriving_result(QWidget* window, const QString& piece);
void finish_arriving_result(QWidget* window, const QString& result,
                            std::optional<AnalysisRecord> record = std::nullopt);

// Follow-ups the entry has left can still be asked, and update it.
QWidget* display_history_entry(const HistoryEntry& entry);

// Without taking the focus; nothing when the window is active. UI thread.
void announce_answer(QWidget* window);

}  // namespace orvelle
