// The real program on a private display: a clipboard change the X server
// reports is looked at straight away, between the checks made every two
// seconds, and each new image is reported once whichever check saw it.
#include "support/orvelle_process.h"
#include "support/program_lines.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

namespace orvelle {
namespace {

using namespace test;

class ClipboardChange : public testing::Test {
protected:
    void SetUp() override {
        folder_.add_icon();
        folder_.add_key();
        put_text_on_clipboard(QStringLiteral("no image yet"));
    }

    // Starts the program in `mode`; returns once a periodic check has just
    // run, so that the next one is about two seconds away.
    void start(const char* mode) {
        folder_.write(QStringLiteral("config.json"),
                      QByteArray("{\"trigger_mode\": \"") + mode + "\"}");
        mode_line_ = QStringLiteral("Current trigger mode: ") + QLatin1String(mode);
        app_.emplace(folder_.path());
        ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Starting key listener")))
            << app_->transcript().toStdString();
        checks_before_copy_ = app_->count_lines(mode_line_) + 1;
        ASSERT_TRUE(app_->wait_for_line(mode_line_, checks_before_copy_, 10s))
            << app_->transcript().toStdString();
    }

    // Periodic checks written before `line`'s first appearance.
    int checks_before(const QString& line) {
        int checks = 0;
        for (const QString& written : app_->lines()) {
            if (written == line) return checks;
            checks += written == mode_line_ ? 1 : 0;
        }
        ADD_FAILURE() << line.toStdString() << " never written";
        return -1;
    }

    TempResourceFolder folder_;
    std::optional<OrvelleProcess> app_;
    QString mode_line_;
    int checks_before_copy_ = 0;
};

TEST_F(ClipboardChange, ACopyOpensThePromptWindowBeforeTheNextCheck) {
    start("auto");
    put_image_on_clipboard(square(Qt::darkMagenta, 64));
    ASSERT_TRUE(
        wait_until([] { return !find_windows(QStringLiteral("请选择分析类型")).isEmpty(); }, 20s))
        << app_->transcript().toStdString();
    EXPECT_EQ(checks_before(QStringLiteral("Entering show_analysis_confirmation function")),
              checks_before_copy_)
        << "the window waited for a periodic check:\n"
        << app_->transcript().toStdString();

    // The periodic checks after it see the same image: not new again.
    ASSERT_TRUE(app_->wait_for_line(mode_line_, checks_before_copy_ + 2, 10s));
    EXPECT_EQ(app_->count_lines(kNewImage), 1) << app_->transcript().toStdString();
}

// A screenshot tool may take the clipboard several times in a row; here this
// process does, offering three different images at once.
TEST_F(ClipboardChange, ABurstOfChangesIsOneNewImage) {
    start("hotkey");
    for (const QColor colour : {Qt::red, Qt::green, Qt::blue}) {
        auto* mime = new QMimeData;
        mime->setData(QStringLiteral("image/png"), png_bytes(square(colour, 64)));
        QGuiApplication::clipboard()->setMimeData(mime);
    }
    // Waiting serves the program's requests for the clipboard's data.
    ASSERT_TRUE(app_->wait_for_line(QStringLiteral("Image saved for hotkey trigger"), 1, 20s))
        << app_->transcript().toStdString();
    EXPECT_EQ(checks_before(kNewImage), checks_before_copy_) << app_->transcript().toStdString();
    ASSERT_TRUE(app_->wait_for_line(mode_line_, checks_before_copy_ + 2, 10s));
    EXPECT_EQ(app_->count_lines(kNewImage), 1) << app_->transcript().toStdString();
    EXPECT_EQ(app_->count_lines(QStringLiteral("Image saved for hotkey trigger")), 1);
}

}  // namespace
}  // namespace orvelle
