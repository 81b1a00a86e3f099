// The last clipboard image as the program keeps it: decoded from every kind
// of PNG as Qt's own reader decodes it; its pixels let go once a window has
// used them and nothing holds them, with the PNG kept in their place; and
// decoded again from that PNG when F2 or a command needs it. Runs in-process
// on the toolkit's own clipboard (no X server), so that ThreadSanitizer sees
// the hand-overs between the decode workers and the UI thread.
#include "base/workers.h"
#include "capture/clipboard_watcher.h"
#include "image/image_hash.h"
#include "process/process_state.h"
#include "support/captured_output.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/watcher_checks.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QClipboard>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMimeData>
#include <QPainter>
#include <QTimer>

#include <functional>
#include <vector>

namespace orvelle {
namespace {

using namespace test;

QByteArray screenshot_png() { return test::screenshot_png(QStringLiteral("screen-1080-a.png")); }

// The same pixels in other PNG bytes: another compression level.
QByteArray recompressed(const QByteArray& png) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(1);
    EXPECT_TRUE(writer.write(QImage::fromData(png)));
    EXPECT_NE(bytes, png);
    return bytes;
}

// Lets the event loop run for a while, so that anything timed gets its turn.
void run_events_for(std::chrono::milliseconds duration) {
    wait_until([] { return false; }, duration);
}

// Runs `steps` from inside a running event loop, as the program's actions run
// (a decode is handed to a worker only then), and returns when they are done.
void in_event_loop(const std::function<void()>& steps) {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        steps();
        loop.quit();
    });
    loop.exec();
}

// Calls use_last_image and keeps what it is handed, as a window would.
struct Use {
    void operator()() {
        use_last_image([this](const QImage& image) { images.push_back(image); });
    }
    std::vector<QImage> images;
};

class KeptImage : public testing::Test {
protected:
    void SetUp() override {
        folder_.write(QStringLiteral("config.json"), R"({"trigger_mode": "hotkey"})");
        // The watcher has seen text last, so any image is read afresh.
        auto* mime = new QMimeData;
        mime->setText(QStringLiteral("before the test"));
        QGuiApplication::clipboard()->setMimeData(mime);
        check();
        reset_last_image();
    }

    std::string check() {
        return test::captured_stdout([] { run_check_in_event_loop(nullptr); });
    }

    TempResourceFolder folder_;
};

constexpr const char* kNew =
    "Current trigger mode: hotkey\n"
    "New image found in clipboard\n"
    "Image saved for hotkey trigger\n";
constexpr const char* kNothingNew = "Current trigger mode: hotkey\n";

QImage drawing(QImage::Format format) {
    QImage image(37, 23, format);  // odd sizes: rows with padding
    if (format == QImage::Format_Indexed8) {
        image.setColorTable({qRgb(10, 20, 30), qRgba(200, 100, 0, 255), qRgb(0, 0, 255)});
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                image.setPixel(x, y, uint((x + y) % 3));
            }
        }
        return image;
    }
    if (format == QImage::Format_Mono) {
        image.fill(0);
        for (int y = 0; y < image.height(); ++y) image.setPixel(y % image.width(), y, 1);
        return image;
    }
    image.fill(QColor(30, 60, 90, image.hasAlphaChannel() ? 120 : 255));
    QPainter painter(&image);
    painter.fillRect(3, 2, 20, 9, QColor(250, 10, 70));
    painter.fillRect(10, 12, 25, 10, QColor(0, 200, 40, image.hasAlphaChannel() ? 0 : 255));
    return image;
}

// An RGBA picture opaque but for its very last pixel.
QImage opaque_but_last_pixel() {
    QImage image = drawing(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32);
    image.setPixel(image.width() - 1, image.height() - 1, qRgba(1, 2, 3, 254));
    return image;
}

// Every kind of PNG Qt's writer makes, decoded by the watcher (into an image
// made ready beforehand, opaque RGBA taken as RGB) to the pixels Qt's reader
// gives; transparency is kept down to the last pixel.
TEST_F(KeptImage, EveryKindOfPngDecodesAsQtsReaderDecodesIt) {
    std::vector<QImage> kinds;
    for (const QImage::Format format :
         {QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_Grayscale8,
          QImage::Format_Grayscale16, QImage::Format_RGBA64, QImage::Format_RGBX64,
          QImage::Format_Indexed8, QImage::Format_Mono}) {
        kinds.push_back(drawing(format));
    }
    kinds.push_back(drawing(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32));
    kinds.push_back(opaque_but_last_pixel());
    for (const QImage& kind : kinds) {
        SCOPED_TRACE(kind.format());
        const QByteArray png = png_bytes(kind);
        put_png_in_process(png);
        ASSERT_EQ(check(), kNew);
        const QImage reference = QImage::fromData(png, "png");
        ASSERT_FALSE(reference.isNull());
        EXPECT_EQ(last_image.size(), reference.size());
        EXPECT_EQ(last_image.convertToFormat(QImage::Format_RGBA64),
                  reference.convertToFormat(QImage::Format_RGBA64));
        EXPECT_EQ(last_image_hash, hash_image_pixels(last_image));
    }
}

TEST_F(KeptImage, PixelsAreLetGoOnceUsedAndDecodedAgainFromTheKeptPng) {
    const QByteArray png = screenshot_png();
    ASSERT_FALSE(png.isEmpty());
    put_png_in_process(png);
    ASSERT_EQ(check(), kNew);
    const std::uint64_t hash = *last_image_hash;

    // Recorded for F2 and not shown yet: the pixels stay.
    run_events_for(1500ms);
    ASSERT_FALSE(last_image.isNull());

    // A window uses them: they stay while it holds them, and go after.
    auto window = std::make_unique<Use>();
    (*window)();
    ASSERT_EQ(window->images.size(), 1u) << "the pixels were there: no wait";
    run_events_for(1500ms);
    EXPECT_FALSE(last_image.isNull()) << "let go while a window used them";
    window.reset();
    ASSERT_TRUE(wait_until([] { return last_image.isNull(); }, 5s));
    EXPECT_TRUE(last_image_present.load()) << "the image is still there for F2";
    EXPECT_EQ(last_image_encoded, png);

    // Two uses while it is decoded again: one decode serves both.
    Use first;
    Use second;
    in_event_loop([&] {
        first();
        second();
    });
    EXPECT_TRUE(first.images.empty()) << "handed over before it was decoded";
    settle_clipboard_decodes();
    ASSERT_EQ(first.images.size(), 1u);
    ASSERT_EQ(second.images.size(), 1u);
    EXPECT_EQ(first.images[0].constBits(), second.images[0].constBits());
    EXPECT_EQ(hash_image_pixels(first.images[0]), hash);
    EXPECT_EQ(first.images[0], QImage::fromData(png, "png"));
    EXPECT_EQ(last_image, first.images[0]) << "decoded again, the pixels are last_image again";

    // The same pixels copied again in other bytes, after all this, are not new.
    first.images.clear();
    second.images.clear();
    ASSERT_TRUE(wait_until([] { return last_image.isNull(); }, 5s));
    put_png_in_process(recompressed(png));
    EXPECT_EQ(check(), kNothingNew);
    EXPECT_EQ(last_image_hash, hash);
}

struct DamagedCase {
    const char* name;
    QByteArray kept;
};
void PrintTo(const DamagedCase& c, std::ostream* out) { *out << c.name; }

class KeptImageDamaged : public KeptImage, public testing::WithParamInterface<DamagedCase> {};

// Kept bytes that no longer give the image (memory gone bad): the user sees
// no window with a wrong picture, an error line says why, and nothing breaks.
TEST_P(KeptImageDamaged, IsReportedAndNotShown) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::darkYellow);
    set_last_image(hash_image_pixels(image), image, GetParam().kept);
    last_image = QImage();  // let go, as after its window closed

    Use use;
    const std::string errors = test::captured_stderr([&] {
        in_event_loop(use);
        settle_clipboard_decodes();
    });
    EXPECT_TRUE(use.images.empty());
    EXPECT_NE(errors.find("The last image could not be decoded again"), std::string::npos)
        << errors;

    // A new image afterwards is recorded and used as ever.
    put_png_in_process(screenshot_png());
    ASSERT_EQ(check(), kNew);
    use();
    EXPECT_EQ(use.images.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptImageDamaged,
    testing::Values(DamagedCase{"not_a_png", QByteArray("\x89PNG\r\n\x1a\n no longer a PNG")},
                    DamagedCase{"cut_short", screenshot_png().left(5000)},
                    DamagedCase{"another_picture", png_bytes(drawing(QImage::Format_RGB32))}),
    [](const auto& info) { return info.param.name; });

// A new image recorded while the last one is decoded again is the one used:
// F2 shows the image current when the window opens.
TEST_F(KeptImage, ANewerImageRecordedMeanwhileIsTheOneUsed) {
    const QByteArray png = screenshot_png();
    put_png_in_process(png);
    ASSERT_EQ(check(), kNew);
    last_image = QImage();  // let go

    QImage newer(40, 30, QImage::Format_RGB32);
    newer.fill(Qt::magenta);
    Use use;
    in_event_loop([&] {
        use();
        set_last_image(hash_image_pixels(newer), newer);
    });
    settle_clipboard_decodes();
    ASSERT_EQ(use.images.size(), 1u);
    EXPECT_EQ(use.images[0], newer);
}

}  // namespace
}  // namespace orvelle
