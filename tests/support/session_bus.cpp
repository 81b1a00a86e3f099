/*
 * SessionBus writes a bus configuration into its temporary folder, starts dbus-daemon on it and
 * takes the address from the daemon's first output line. TestKeyring starts gnome-keyring-daemon
 * against a given bus address, with its home and data folders in its own temporary folder, gives
 * it a password and waits until the Secret Service name appears on that bus. Each stops its daemon
 * when destroyed.
 */
#include "support/session_bus.h"

#include "support/orvelle_process.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>

#include <stdexcept>

namespace orvelle::test {

SessionBus::SessionBus() {
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write bus.conf");
    // The bus listens on a socket in the temporary folder, and its default policy allows sending
    // to anyone, owning any name and eavesdropping.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                              "Configuration 1.0//EN\" \"http://www.freedesktop.org/standards/"
                              "dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
                              "<listen>unix:dir=%1</listen><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                              "</busconfig>\n")
                   .arg(dir_.path())
                   .toUtf8());
    file.close();
    // --nofork keeps the daemon this QProcess's own child, so terminate reaches it;
    // --print-address=1 puts the address on standard output.
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(10000) || !wait_until([&] { return daemon_.canReadLine(); }, 20s)) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

SessionBus::~SessionBus() {
    daemon_.terminate();
    daemon_.waitForFinished(5000);
}

TestKeyring::TestKeyring(const QString& bus_address) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_address);
    // HOME and both XDG folders point into data_, so the keyring's files stay in the temporary
    // folder.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data_.path());
    environment.insert(QStringLiteral("HOME"), data_.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), data_.path());
    daemon_.setProcessEnvironment(environment);
    daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon_.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                   QStringLiteral("--components=secrets")});
    if (!daemon_.waitForStarted(10000)) {
        throw std::runtime_error("gnome-keyring-daemon did not start");
    }
    // --unlock reads the password from standard input, up to its end; a new
    // login keyring is made with it.
    daemon_.write("test-password");
    // Closing the channel gives the end of input that ends the password read.
    daemon_.closeWriteChannel();
    const QString name = QStringLiteral("orvelle_test_keyring_probe");
    // A named connection, so it can be dropped by that name once the probe is done.
    QDBusConnection bus = QDBusConnection::connectToBus(bus_address, name);
    const bool up = wait_until(
        [&] {
            return bus.isConnected() &&
                   bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
        },
        20s);
    QDBusConnection::disconnectFromBus(name);
    if (!up) {
        throw std::runtime_error("the keyring's Secret Service did not appear on the bus");
    }
}

TestKeyring::~TestKeyring() {
    daemon_.terminate();
    // Killed when SIGTERM has not ended it within five seconds.
    if (!daemon_.waitForFinished(5000)) daemon_.kill();
}

}  // namespace orvelle::test
