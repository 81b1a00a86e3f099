#include "support/watcher_checks.h"

#include "base/workers.h"
#include "capture/clipboard_watcher.h"
#include "support/orvelle_process.h"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

namespace orvelle::test {

void run_check_in_event_loop(QWidget* root) {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&loop, root] {
        check_clipboard(root);
        loop.quit();
    });
    loop.exec();
    settle_clipboard_decodes();
}

void settle_clipboard_decodes() {
    const bool settled =
        wait_until([] { return !clipboard_check_pending() && workers_in_flight() == 0; }, 60s);
    EXPECT_TRUE(settled) << "a clipboard decode never ended";
    // A worker posts its result before it counts itself finished: what it
    // posted is queued by now, and runs here. The ended threads are joined,
    // as the program does at its end.
    QCoreApplication::processEvents();
    join_workers();
}

void put_png_in_process(const QByteArray& png) {
    auto* mime = new QMimeData;
    mime->setData(QStringLiteral("image/png"), png);
    QGuiApplication::clipboard()->setMimeData(mime);
}

QByteArray screenshot_png(const QString& name) {
    QFile file(QStringLiteral(ORVELLE_SCREENS_DIR "/") + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

}  // namespace orvelle::test
