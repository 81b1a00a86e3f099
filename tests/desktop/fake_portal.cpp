// A stand-in for the desktop's GlobalShortcuts portal on a private session
// bus. It answers CreateSession and BindShortcuts the way the real portal
// does (a request handle, then a Response signal on it) and emits Activated
// when told on standard input ("activate ID"). It reports what it was asked
// on standard output: "ready", "session", "bind ID PREFERRED_TRIGGER".
//
// --refuse-bind answers the binding with response 1 (the user cancelled).
// --path-handle sends the session handle as an object path, as some
// portals do, in place of the documented string.
#include "platform/x11/portal_shortcuts.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>
#include <cstdio>

namespace {

// Object path the portal is exported at and sends Activated from; request and session handles are
// built under it.
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");

// Flushes after each line because standard output to a pipe is fully buffered, and the test must
// see each line as it is written.
void report(const QString& line) {
    std::fputs(qUtf8Printable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// The slots become D-Bus methods of the interface named in the class info once main exports them
// with ExportAllSlots; session_ ties CreateSession, BindShortcuts and activate together.
class FakePortal final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")

public:
    FakePortal(bool refuse_bind, bool path_handle)
        : refuse_bind_(refuse_bind), path_handle_(path_handle) {}

    // Emits Activated for the session last created by CreateSession, with the given shortcut id, a
    // fixed timestamp of 1 and empty options.
    void activate(const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(
            kPath, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"),
            QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(session_)) << id << qulonglong(1)
               << QVariantMap();
        QDBusConnection::sessionBus().send(signal);
    }

public Q_SLOTS:
    // The trailing QDBusMessage is not a D-Bus argument; QtDBus fills it with the call, which
    // gives the caller's name. A caller ":1.42" with session_handle_token "s1" gets the session
    // path kPath + "/session/1_42/s1".
    QDBusObjectPath CreateSession(const QVariantMap& options, const QDBusMessage& message) {
        report(QStringLiteral("session"));
        session_ = kPath + QStringLiteral("/session/") + sender_element(message) + u'/' +
                   options.value(QStringLiteral("session_handle_token")).toString();
        // The caller watches this path for Response, so it must be derived from the caller's name
        // and handle_token in the same way.
        const QString request = request_path(message, options);
        // Answers 0 (success) with session_handle sent as a string, or as an object path under
        // --path-handle.
        respond_later(
            request, 0,
            {{QStringLiteral("session_handle"),
              path_handle_ ? QVariant::fromValue(QDBusObjectPath(session_)) : QVariant(session_)}});
        return QDBusObjectPath(request);
    }

    // Each requested shortcut is reported and echoed back with its preferred trigger as its
    // trigger_description.
    QDBusObjectPath BindShortcuts(const QDBusObjectPath& session,
                                  const QList<orvelle::PortalShortcut>& shortcuts,
                                  const QString& /*parent_window*/, const QVariantMap& options,
                                  const QDBusMessage& message) {
        const QString request = request_path(message, options);
        QList<orvelle::PortalShortcut> bound;
        for (const auto& shortcut : shortcuts) {
            const QString trigger =
                shortcut.properties.value(QStringLiteral("preferred_trigger")).toString();
            report(QStringLiteral("bind %1 %2").arg(shortcut.id, trigger));
            bound.append({shortcut.id, {{QStringLiteral("trigger_description"), trigger}}});
        }
        // A session path other than the one last created, or --refuse-bind, gives response 1 with
        // no results; the shortcuts were reported above either way.
        if (session.path() != session_ || refuse_bind_) {
            respond_later(request, 1, {});
        } else {
            respond_later(request, 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(bound)}});
        }
        return QDBusObjectPath(request);
    }

private:
    // Drops the leading ':' of the unique name and turns dots into underscores, so ":1.42" becomes
    // "1_42".
    static QString sender_element(const QDBusMessage& message) {
        QString sender = message.service().mid(1);
        sender.replace(u'.', u'_');
        return sender;
    }

    static QString request_path(const QDBusMessage& message, const QVariantMap& options) {
        return kPath + QStringLiteral("/request/") + sender_element(message) + u'/' +
               options.value(QStringLiteral("handle_token")).toString();
    }

    // After the method's own reply, as the real portal answers.
    static void respond_later(const QString& request, uint response, const QVariantMap& results) {
        // A zero-delay timer runs only once the event loop regains control, which is after the
        // slot has returned and QtDBus has sent its reply.
        QTimer::singleShot(0, [=] {
            QDBusMessage signal = QDBusMessage::createSignal(
                request, QStringLiteral("org.freedesktop.portal.Request"),
                QStringLiteral("Response"));
            // Arguments follow Request.Response: the response code as a uint, then the results
            // map.
            signal << response << results;
            QDBusConnection::sessionBus().send(signal);
        });
    }

    bool refuse_bind_;
    bool path_handle_;
    // Path of the latest CreateSession; a later call replaces it, so binding against an older
    // session is answered with 1.
    QString session_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Runs before the object is exported, because BindShortcuts takes and returns lists of
    // PortalShortcut.
    orvelle::register_portal_types();
    FakePortal portal(app.arguments().contains(QStringLiteral("--refuse-bind")),
                      app.arguments().contains(QStringLiteral("--path-handle")));

    // Exports the object before claiming the portal's well-known name; if either step fails, the
    // bus error is printed and the exit status is 1.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(kPath, &portal, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake portal: cannot register: %s\n",
                     qUtf8Printable(bus.lastError().message()));
        return 1;
    }

    QByteArray input;
    // Reads standard input inside the event loop, so commands are handled between D-Bus calls
    // without a second thread.
    QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input or a read error stops the loop, which ends the program.
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        // A chunk may end in the middle of a line, so bytes wait in input until a newline:
        // "activate a" followed by "b\n" makes one "activate ab".
        input.append(chunk, got);
        qsizetype end;
        while ((end = input.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(input.left(end));
            input.remove(0, end + 1);
            // mid(9) drops the nine characters of "activate "; any other line is ignored.
            if (line.startsWith(QLatin1String("activate "))) {
                portal.activate(line.mid(9));
            }
        }
    });
    // Printed only after the object and name are registered, so a client may call the portal once
    // it reads this.
    report(QStringLiteral("ready"));
    return app.exec();
}

#include "fake_portal.moc"
