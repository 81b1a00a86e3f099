// Writes history entries the way the program does, for the tests that kill
// it or take its disk space away. In the resource folder it is started in:
//   history_writer loop  adds entries (and updates every other one) until it
//                        is killed, printing "written <id>" once each add has
//                        returned, after "ready".
//   history_writer one <png bytes>
//                        records one analysis through the history's own
//                        thread and ends once it is written or refused.
#include "history/history_keeper.h"
#include "history/history_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QImage>

#include <cstdio>
#include <random>

namespace {

QByteArray noise(qsizetype size, unsigned seed) {
    std::mt19937 random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

int write_until_killed() {
    orvelle::HistoryStore store(orvelle::kHistoryFile);
    std::puts("ready");
    std::fflush(stdout);
    for (unsigned round = 0;; ++round) {
        orvelle::HistoryEntry entry;
        entry.started = QDateTime::currentDateTime();
        entry.prompt = QStringLiteral("识别图中的文字 %1").arg(round);
        entry.model = QStringLiteral("glm-4v");
        entry.transcript = QStringLiteral("图中写着：今天的会议改到下午三点。Round %1").arg(round);
        entry.conversation = {{QStringLiteral("system"), entry.transcript}};
        entry.png = noise(48 * 1024, round);
        entry.thumbnail = noise(6 * 1024, round + 1);
        if (store.add(entry, orvelle::HistorySettings::kDefaultCapBytes) !=
            orvelle::StoreStatus::ok) {
            return 1;
        }
        std::printf("written %lld\n", static_cast<long long>(entry.id));
        std::fflush(stdout);
        if (round % 2 == 1) {
            entry.conversation.push_back({QStringLiteral("user"), QStringLiteral("几点？")});
            entry.conversation.push_back({QStringLiteral("assistant"), QStringLiteral("三点。")});
            store.update(entry.id,
                         entry.transcript + QStringLiteral("\nUser: 几点？\n\nAI: 三点。\n"),
                         entry.conversation, orvelle::Ending::whole,
                         orvelle::HistorySettings::kDefaultCapBytes);
        }
    }
}

int write_one(qsizetype png_bytes) {
    orvelle::HistoryKeeper keeper(orvelle::kHistoryFile);
    orvelle::NewAnalysis analysis;
    analysis.started = QDateTime::currentDateTime();
    analysis.prompt = QStringLiteral("描述这张图片");
    analysis.model = QStringLiteral("glm-4v");
    analysis.image = QImage(64, 48, QImage::Format_RGB32);
    analysis.image.fill(Qt::darkCyan);
    analysis.png = noise(png_bytes, 7);
    analysis.transcript = QStringLiteral("一张青色的图片。");
    analysis.conversation = {{QStringLiteral("system"), analysis.transcript}};
    keeper.record(analysis);
    keeper.wait_idle();
    std::puts("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 2 && arguments[1] == QLatin1String("loop")) return write_until_killed();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("one")) {
        return write_one(arguments[2].toLongLong());
    }
    std::fputs("usage: history_writer loop | one <png bytes>\n", stderr);
    return 2;
}
