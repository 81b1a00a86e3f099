// Odd clipboard content against the real program: unusual PNG flavours, a
// picture too large to decode, bytes that are no image, and a clipboard owner
// that stops answering. The program must stay up and keep watching.
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryFile>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <csignal>
#include <functional>

namespace orvelle {
namespace {

using namespace test;

// A valid PNG of width × height 1-bit grey pixels, all black, written by hand:
// a few kilobytes that describe a picture of any size.
QByteArray huge_png(quint32 width, quint32 height) {
    const auto chunk = [](const char* type, const QByteArray& data) {
        QByteArray out;
        quint32 length = qToBigEndian(quint32(data.size()));
        out.append(reinterpret_cast<const char*>(&length), 4);
        QByteArray body = QByteArray(type, 4) + data;
        out.append(body);
        quint32 crc = qToBigEndian(
            quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
        out.append(reinterpret_cast<const char*>(&crc), 4);
        return out;
    };
    QByteArray header(13, '\0');
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 1;  // bit depth
    header[9] = 0;  // grey
    const QByteArray row(1 + int((width + 7) / 8), '\0');
    z_stream stream{};
    deflateInit(&stream, 9);
    QByteArray compressed;
    QByteArray out(1 << 16, '\0');
    for (quint32 y = 0; y < height; ++y) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.constData()));
        stream.avail_in = uInt(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = uInt(out.size());
            deflate(&stream, flush);
            compressed.append(out.constData(), out.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed) +
           chunk("IEND", {});
}

QImage with_alpha() {
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(qRgba(10, 200, 30, 90));
    return image;
}

QImage sixteen_bit() {
    QImage image(33, 17, QImage::Format_RGBA64);
    image.fill(QColor::fromRgba64(1000, 40000, 65535, 65535));
    return image;
}

QImage paletted() {
    QImage image(25, 25, QImage::Format_Indexed8);
    image.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 255, 0)});
    image.fill(2);
    return image;
}

QImage one_pixel() {
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

qint64 peak_rss_kib(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

struct OddCase {
    const char* name;
    std::function<QByteArray()> png;
    const char* expected_line;
};

class ClipboardOddities : public testing::TestWithParam<OddCase> {};

TEST_P(ClipboardOddities, AreHandledAndTheWatcherGoesOn) {
    const OddCase& c = GetParam();
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    put_text_on_clipboard(QStringLiteral("nothing yet"));  // no image from an earlier case
    OrvelleProcess app(folder.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));

    put_png_bytes_on_clipboard(c.png());
    ASSERT_TRUE(app.wait_for_line(QString::fromUtf8(c.expected_line), 1, 15s))
        << app.transcript().toStdString();
    // Peak memory stays far below what decoding a huge picture would take.
    EXPECT_LT(peak_rss_kib(app.pid()), 400 * 1024);

    // Still watching: an ordinary image afterwards is found.
    put_image_on_clipboard(QImage(QStringLiteral(ORVELLE_SOURCE_DIR "/resources/11.png")));
    const int found = QString::fromUtf8(c.expected_line) == "New image found in clipboard" ? 2 : 1;
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("New image found in clipboard"), found, 15s))
        << app.transcript().toStdString();
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardOddities,
    testing::Values(
        OddCase{"one_pixel", [] { return png_bytes(one_pixel()); }, "New image found in clipboard"},
        OddCase{"alpha", [] { return png_bytes(with_alpha()); }, "New image found in clipboard"},
        OddCase{"sixteen_bit", [] { return png_bytes(sixteen_bit()); },
                "New image found in clipboard"},
        OddCase{"paletted", [] { return png_bytes(paletted()); }, "New image found in clipboard"},
        OddCase{"huge", [] { return huge_png(16000, 16000); },
                "Clipboard image is too large (16000x16000 pixels, at most 64 million); ignoring "
                "it"},
        OddCase{"not_an_image", [] { return QByteArray("this is not a PNG at all"); },
                "Clipboard holds an image that cannot be decoded (Unsupported image format); "
                "ignoring it"}),
    [](const auto& info) { return info.param.name; });

TEST(ClipboardOwner, ThatStopsAnsweringDelaysTheWatcherOnceThenItGoesOn) {
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    OrvelleProcess app(folder.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));

    // An owner that takes the clipboard and then stops: -quiet keeps xclip in
    // the foreground, so we hold its process.
    QTemporaryFile png(QStringLiteral("owner-XXXXXX.png"));
    ASSERT_TRUE(png.open());
    png.write(png_bytes(with_alpha()));
    png.close();
    QProcess owner;
    owner.start(
        QStringLiteral("xclip"),
        {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
         QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-i"), png.fileName()});
    ASSERT_TRUE(owner.waitForStarted());
    // Wait until xclip owns the selection, then freeze it before the
    // program's next check reads it.
    ASSERT_TRUE(wait_until([] {
        QProcess probe;
        probe.start(QStringLiteral("xclip"),
                    {QStringLiteral("-o"), QStringLiteral("-selection"),
                     QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("TARGETS")});
        probe.waitForFinished(2000);
        return probe.readAllStandardOutput().contains("image/png");
    }));
    ::kill(static_cast<pid_t>(owner.processId()), SIGSTOP);

    // The checks go on through the owner's time-out (one 5 s X11 wait).
    const int checks = app.count_lines(QStringLiteral("Current trigger mode: hotkey"));
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("Current trigger mode: hotkey"), checks + 4, 30s))
        << app.transcript().toStdString();

    // A new owner with a real image is found.
    put_image_on_clipboard(paletted());
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("New image found in clipboard"), 1, 20s))
        << app.transcript().toStdString();
    ::kill(static_cast<pid_t>(owner.processId()), SIGKILL);
    owner.waitForFinished();
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0);
}

// The command sockets in the private runtime folder the display wrapper made
// for this test program.
QStringList command_sockets() {
    const QDir folder(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/orvelle"));
    QStringList sockets;
    for (const QString& name : folder.entryList({QStringLiteral("*.socket")}, QDir::System)) {
        sockets.append(folder.filePath(name));
    }
    return sockets;
}

// Milliseconds from connecting to the command socket to the program's answer:
// the loop answers it, so this is an upper bound of how long the UI thread
// was busy. A program that does not answer within `limit_ms` counts as that.
qint64 answer_time_ms(const QString& socket_path, int limit_ms) {
    QElapsedTimer timer;
    timer.start();
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(limit_ms)) {
        return limit_ms;
    }
    // With no image recorded yet, "analyze" is answered at once and touches
    // no file (a mode change waits for the disk).
    socket.write("analyze\n");
    socket.flush();
    while (!socket.canReadLine()) {
        const int left = limit_ms - int(timer.elapsed());
        if (left <= 0 || !socket.waitForReadyRead(left)) {
            return std::max<qint64>(timer.elapsed(), limit_ms);
        }
    }
    return timer.elapsed();
}

// Owners that offer image types and then stall, in the two ways a frozen
// program does: no answer at all, or an INCR transfer begun and never ended.
// The program keeps answering without a noticeable pause, says once that it
// skipped the owner, and sees the next good image.
class StalledOwner : public testing::TestWithParam<const char*> {};

TEST_P(StalledOwner, NeverBlocksTheUiAndIsSkippedWithOneLine) {
    const QString skipped =
        QStringLiteral("Clipboard owner did not deliver image/png within 2000 ms; skipping it");
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key();
    folder.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
    put_text_on_clipboard(QStringLiteral("nothing yet"));
    const QStringList earlier_sockets = command_sockets();
    OrvelleProcess app(folder.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));
    QStringList sockets = command_sockets();
    for (const QString& earlier : earlier_sockets) {
        sockets.removeAll(earlier);
    }
    ASSERT_EQ(sockets.size(), 1);
    const QString socket_path = sockets.first();

    StallingOwner owner(QString::fromUtf8(GetParam()));
    ASSERT_TRUE(owner.owns());

    // Over two read budgets (the change, then the checks that ask again), the
    // program answers at once every time.
    qint64 longest_ms = 0;
    QElapsedTimer watching;
    watching.start();
    while (watching.elapsed() < 5000) {
        longest_ms = std::max(longest_ms, answer_time_ms(socket_path, 3000));
        QThread::msleep(20);
    }
    RecordProperty("longest_answer_ms", std::to_string(longest_ms));
    EXPECT_LT(longest_ms, 50) << app.transcript().toStdString();

    QElapsedTimer command;
    command.start();
    const CommandRun run =
        run_orvelle(folder.path(), {QStringLiteral("--mode"), QStringLiteral("hotkey")});
    EXPECT_EQ(run.exit_code, 0) << run.describe().toStdString();
    EXPECT_LT(command.elapsed(), 1000);

    // One line for the owner, however often it was asked again.
    ASSERT_TRUE(app.wait_for_line(skipped)) << app.transcript().toStdString();
    EXPECT_EQ(app.count_lines(skipped), 1) << app.transcript().toStdString();
    EXPECT_EQ(app.count_lines(QStringLiteral("New image found in clipboard")), 0);

    // A good image afterwards is seen; the stalled owner loses the clipboard.
    put_image_on_clipboard(paletted());
    EXPECT_TRUE(app.wait_for_line(QStringLiteral("New image found in clipboard"), 1, 15s))
        << app.transcript().toStdString();
    EXPECT_TRUE(wait_until([&] { return owner.ended(); }));
    EXPECT_EQ(app.count_lines(skipped), 1) << app.transcript().toStdString();
    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Owners, StalledOwner, testing::Values("never", "incr"));

}  // namespace
}  // namespace orvelle
