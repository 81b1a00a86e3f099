/*
 * Polls a condition until it holds or the timeout passes, handling Qt events for up to 20 ms and
 * then sleeping 10 ms between tries.
 */
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace orvelle::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (true) {
        // The condition is checked before the clock, so a zero timeout still tests it once.
        if (condition()) {
            return true;
        }
        if (timer.elapsed() >= timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

}  // namespace orvelle::test
