// Odd clipboard content against the real program: unusual PNG flavours, a
// picture too large to decode, bytes that are no image, and a clipboard owner
// that stops answering. The program must stay up and keep watching.
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryFile>
#include <QtEndian>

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

}  // namespace
}  // namespace orvelle
