#include "history_fixture.h"

#include <QFile>
#include <random>

namespace orvelle::test {

NewAnalysis sample_analysis(const QString& answer) {
    NewAnalysis analysis;
    analysis.started = QDateTime::currentDateTime();
    analysis.prompt = QStringLiteral("描述这张图片");
    analysis.model = QStringLiteral("glm-4v");
    analysis.image = QImage(800, 400, QImage::Format_RGB32);
    analysis.image.fill(Qt::darkGreen);
    // The explicit length of 15 keeps the leading 0x89 byte and the whole text, and stops before
    // the literal's terminator.
    analysis.png = QByteArray("\x89PNG not really", 15);
    analysis.transcript = answer;
    analysis.conversation = {{QStringLiteral("system"), answer}};
    return analysis;
}

HistoryEntry sample_entry(const QString& prompt, const QString& answer, qint64 started_ms,
                          int png_bytes) {
    HistoryEntry entry;
    entry.started = QDateTime::fromMSecsSinceEpoch(started_ms);
    entry.prompt = prompt;
    entry.model = QStringLiteral("glm-4v");
    entry.transcript = answer;
    entry.conversation = {ChatMessage{QStringLiteral("system"), answer}};
    // Noise, as compressed image data is.
    std::mt19937 random(static_cast<unsigned>(started_ms));
    entry.png.resize(png_bytes);
    for (char& byte : entry.png) byte = static_cast<char>(random());
    // The thumbnail is the first sixteenth of the noise: 4096 bytes give 256 and 100'000 give
    // 6'250, which the cap test counts through one.thumbnail.size().
    entry.thumbnail = entry.png.left(png_bytes / 16);
    return entry;
}

RawDatabase open_raw(const QString& path) {
    sqlite3* db = nullptr;
    // Read-write without SQLITE_OPEN_CREATE, so a missing file is not created; the handle is owned
    // either way, so it is closed on every path.
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    return RawDatabase(db);
}

std::string query_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    // A failed prepare or a statement with no row gives "error: " plus SQLite's message, so a
    // failed expectation shows its reason.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
        text = std::string("error: ") + sqlite3_errmsg(db);
    }
    // Finalize runs on both paths; after a failed prepare, stmt is still null.
    sqlite3_finalize(stmt);
    return text;
}

}  // namespace orvelle::test
