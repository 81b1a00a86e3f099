#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvelle::test {

// An Xvfb server of the test's own, which the test may take away at any
// moment (as a logout or a crashed X server would).
class PrivateDisplay final {
public:
    explicit PrivateDisplay(const QStringList& extra_arguments = {});
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", for DISPLAY.
    QString name() const { return name_; }

    // Ends the server with `signal` and waits until it is gone.
    void kill(int signal);

private:
    QProcess server_;
    QString name_;
};

}  // namespace orvelle::test
