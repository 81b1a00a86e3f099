#include "support/watcher_checks.h"

#include "base/workers.h"
#include "capture/clipboard_watcher.h"
#include "support/orvelle_process.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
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

}  // namespace orvelle::test
