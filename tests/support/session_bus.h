#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace orvelle::test {

// A D-Bus session bus of our own (dbus-daemon), with no services started on
// demand: nothing is on it but what a test puts there.
class SessionBus final {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const QString& address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

// GNOME Keyring's Secret Service on `bus`, its login keyring made and
// unlocked with a test password, its files in a temporary data folder.
class TestKeyring final {
public:
    explicit TestKeyring(const QString& bus_address);
    ~TestKeyring();
    TestKeyring(const TestKeyring&) = delete;
    TestKeyring& operator=(const TestKeyring&) = delete;

    QString data_folder() const { return data_.path(); }

private:
    QTemporaryDir data_;
    QProcess daemon_;
};

}  // namespace orvelle::test
