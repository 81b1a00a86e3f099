/*
 * Runs an Xvfb server of its own as a child, learns the display number it chose from the first
 * line it writes, and ends it with a signal on kill or destruction.
 */
#include "support/private_display.h"

#include "support/orvelle_process.h"

#include <csignal>
#include <stdexcept>

namespace orvelle::test {

PrivateDisplay::PrivateDisplay(const QStringList& extra_arguments) {
    // -displayfd: the server picks a free number and tells it on the pipe.
    QStringList arguments{QStringLiteral("-displayfd"), QStringLiteral("1"),
                          QStringLiteral("-nolisten"),  QStringLiteral("tcp"),
                          QStringLiteral("-noreset"),   QStringLiteral("-screen"),
                          QStringLiteral("0"),          QStringLiteral("1280x800x24")};
    arguments += extra_arguments;
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error goes nowhere, so the server's messages never fill a pipe nobody reads.
    server_.setStandardErrorFile(QProcess::nullDevice());
    server_.start(QStringLiteral("Xvfb"), arguments);
    if (!server_.waitForStarted(10000) || !wait_until([&] { return server_.canReadLine(); }, 30s)) {
        throw std::runtime_error("Xvfb did not start");
    }
    // With -displayfd 1 the number arrives on standard output: "99\n" gives ":99".
    name_ = QStringLiteral(":") + QString::fromLatin1(server_.readLine().trimmed());
}

PrivateDisplay::~PrivateDisplay() {
    // Only a running server is signalled, so after kill() this does nothing.
    if (server_.state() != QProcess::NotRunning) {
        kill(SIGTERM);
    }
}

void PrivateDisplay::kill(int signal) {
    ::kill(static_cast<pid_t>(server_.processId()), signal);
    server_.waitForFinished(10000);
}

}  // namespace orvelle::test
