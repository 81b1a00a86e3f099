#pragma once

#include "history/history_keeper.h"
#include "history/history_store.h"

#include <sqlite3.h>
#include <QByteArray>
#include <QString>
#include <memory>
#include <string>

namespace orvelle::test {

// An analysis of realistic shape: a Chinese or English prompt, an answer
// with a follow-up, and `png_bytes` of image.
HistoryEntry sample_entry(const QString& prompt, const QString& answer, qint64 started_ms,
                          int png_bytes = 4096);

// A finished analysis as the result window hands it to the keeper: an
// 800 × 400 image, a stand-in PNG ("\x89PNG not really") and `answer`.
NewAnalysis sample_analysis(const QString& answer);

// A plain connection to a history file, to look at it from outside the store.
struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using RawDatabase = std::unique_ptr<sqlite3, SqliteCloser>;
RawDatabase open_raw(const QString& path);
// The first column of the first row of `sql`, as text ("" when no row).
std::string query_text(sqlite3* db, const char* sql);

}  // namespace orvelle::test
