/*
 * Binds one global shortcut through the desktop's GlobalShortcuts portal over D-Bus and calls back
 * when it fires. start() sends CreateSession, and on_session_response stores the session handle,
 * subscribes to Activated and sends BindShortcuts. on_bind_response then checks that the shortcut
 * came back in the bound list. Each portal call returns at once, and its real answer arrives later
 * as a Response signal on a request object path, which call() listens to before sending. outcome_
 * is the shared state: finish() sets it, responses are ignored once it leaves pending, and
 * activations count only once it is bound.
 */
#include "platform/x11/portal_shortcuts.h"

#include "base/diagnostics.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QRandomGenerator>

#include <utility>

namespace orvelle {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// A person may leave the desktop's binding dialog open a long while.
constexpr int kCallTimeoutMs = 120000;

// These signature strings connect and later disconnect the same slot, so they must match the slot
// declarations exactly.
const char* const kSessionResponse = SLOT(on_session_response(uint, QVariantMap));
const char* const kBindResponse = SLOT(on_bind_response(uint, QVariantMap));

// A token is one element of an object path: letters, digits, underscores.
QString new_token(const char* prefix) {
    // A prefix plus a random 32-bit number in hex, e.g. "orvelle_bind_" and "3fa9c01e", which
    // stays within the allowed characters.
    return QString::fromLatin1(prefix) +
           QString::number(QRandomGenerator::global()->generate(), 16);
}

const QString kBindAdvice = QStringLiteral(
    "bind `orvelle --analyze` to a key in the desktop's settings to open the "
    "prompt window from any program");

}  // namespace

// Marshals as a D-Bus struct of a string and a string-to-variant map, the form BindShortcuts and
// its results use.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// Must run before any shortcut list is marshalled or read back; the constructor does it.
void register_portal_types() {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalShortcuts::PortalShortcuts(QDBusConnection bus, std::function<void()> on_activated,
                                 QObject* parent)
    : QObject(parent), bus_(std::move(bus)), on_activated_(std::move(on_activated)) {
    register_portal_types();
}

// Predicts where the portal will put the Response; e.g. unique name ":1.42" with token
// "orvelle_create_ab12" gives /org/freedesktop/portal/desktop/request/1_42/orvelle_create_ab12.
QString PortalShortcuts::request_path(const QString& token) const {
    // /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER being our
    // unique bus name without the ':' and with '_' for '.'.
    QString sender = bus_.baseService().mid(1);
    sender.replace(u'.', u'_');
    return kPath + QStringLiteral("/request/") + sender + u'/' + token;
}

bool PortalShortcuts::expect_response(const QString& path, const char* slot) {
    return bus_.connect(kService, path, kRequestInterface, QStringLiteral("Response"), this, slot);
}

void PortalShortcuts::forget_response(const QString& path, const char* slot) {
    bus_.disconnect(kService, path, kRequestInterface, QStringLiteral("Response"), this, slot);
}

void PortalShortcuts::start() {
    if (!bus_.isConnected()) {
        finish(Outcome::no_portal, QStringLiteral("no session bus"));
        return;
    }
    // session_handle_token lets the portal derive the session's object path from our token.
    QVariantMap options{{QStringLiteral("session_handle_token"), new_token("orvelle_session_")}};
    call(QStringLiteral("CreateSession"), {options}, new_token("orvelle_create_"),
         kSessionResponse);
}

// The last entry of arguments must be the options map: it is taken off, given handle_token and put
// back.
void PortalShortcuts::call(const QString& method, const QVariantList& arguments,
                           const QString& token, const char* slot) {
    // Listening starts before the call, so the Response cannot be missed.
    const QString expected = request_path(token);
    expect_response(expected, slot);

    QVariantList with_token = arguments;
    QVariantMap options = with_token.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    with_token.append(options);

    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(with_token);
    // The long timeout covers a binding dialog left open; the watcher is parented to this and
    // deleted once finished.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, expected, slot, method](QDBusPendingCallWatcher*) {
                watcher->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                // A failed call drops the pending Response listener and ends with no_portal,
                // naming the method and the D-Bus error.
                if (reply.isError()) {
                    forget_response(expected, slot);
                    finish(Outcome::no_portal,
                           QStringLiteral("%1: %2").arg(method, reply.error().name()));
                    return;
                }
                // Portals older than the handle_token option pick the path
                // themselves.
                const QString actual = reply.value().path();
                // If the portal chose another request path, the listener moves there before any
                // Response can be handled by the event loop.
                if (actual != expected) {
                    forget_response(expected, slot);
                    expect_response(actual, slot);
                }
            });
}

void PortalShortcuts::on_session_response(uint response, const QVariantMap& results) {
    // Late or repeated Responses after finish() are ignored.
    if (outcome_ != Outcome::pending) {
        return;
    }
    // Any nonzero response, whether the user cancelled or the portal failed, counts as refused.
    if (response != 0) {
        finish(Outcome::refused, QStringLiteral("no session"));
        return;
    }
    // Documented as a string; some portals send an object path.
    const QVariant handle = results.value(QStringLiteral("session_handle"));
    session_handle_ = handle.metaType() == QMetaType::fromType<QDBusObjectPath>()
                          ? handle.value<QDBusObjectPath>().path()
                          : handle.toString();
    if (session_handle_.isEmpty()) {
        finish(Outcome::refused, QStringLiteral("no session"));
        return;
    }
    // Subscribed before binding; on_activated still ignores signals until the outcome is bound.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
                 SLOT(on_activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    bind_shortcuts();
}

void PortalShortcuts::bind_shortcuts() {
    const QList<PortalShortcut> shortcuts{
        {QString::fromLatin1(kShortcutId),
         {{QStringLiteral("description"),
           QStringLiteral("Open Orvelle's prompt window for the last copied image")},
          {QStringLiteral("preferred_trigger"), preferred_trigger_}}}};
    // Arguments are the session handle, the shortcut list, an empty parent window, and an empty
    // options map that call() fills with handle_token.
    call(QStringLiteral("BindShortcuts"),
         {QVariant::fromValue(QDBusObjectPath(session_handle_)), QVariant::fromValue(shortcuts),
          QString(), QVariantMap()},
         new_token("orvelle_bind_"), kBindResponse);
}

void PortalShortcuts::on_bind_response(uint response, const QVariantMap& results) {
    if (outcome_ != Outcome::pending) {
        return;
    }
    if (response != 0) {
        finish(Outcome::refused);
        return;
    }
    QList<PortalShortcut> bound;
    const QVariant listed = results.value(QStringLiteral("shortcuts"));
    // If the shortcuts entry cannot be read as a D-Bus argument, bound stays empty and the loop
    // falls through to refused.
    if (listed.canConvert<QDBusArgument>()) {
        listed.value<QDBusArgument>() >> bound;
    }
    for (const PortalShortcut& shortcut : bound) {
        if (shortcut.id == QLatin1String(kShortcutId)) {
            QString trigger =
                shortcut.properties.value(QStringLiteral("trigger_description")).toString();
            // The trigger description is whitespace-collapsed and cut to 80 characters for the log
            // line.
            finish(Outcome::bound, trigger.simplified().left(80));
            return;
        }
    }
    finish(Outcome::refused, QStringLiteral("not among the bound shortcuts"));
}

void PortalShortcuts::on_activated(const QDBusObjectPath& session, const QString& shortcut_id,
                                   qulonglong /*timestamp*/, const QVariantMap& /*options*/) {
    // Fires only for our own session and shortcut id, and only once binding succeeded.
    if (outcome_ == Outcome::bound && session.path() == session_handle_ &&
        shortcut_id == QLatin1String(kShortcutId)) {
        on_activated_();
    }
}

void PortalShortcuts::finish(Outcome outcome, const QString& detail) {
    // Setting outcome_ here is what stops later responses; pending logs nothing, and only
    // no_portal includes the detail.
    outcome_ = outcome;
    switch (outcome) {
        case Outcome::bound:
            log_line(detail.isEmpty()
                         ? QStringLiteral("F2 bound through the desktop's GlobalShortcuts portal")
                         : QStringLiteral("F2 bound through the desktop's GlobalShortcuts portal "
                                          "(trigger: %1)")
                               .arg(detail));
            break;
        case Outcome::no_portal:
            log_line(QStringLiteral("The desktop offers no GlobalShortcuts portal (%1): %2")
                         .arg(detail, kBindAdvice));
            break;
        case Outcome::refused:
            log_line(QStringLiteral("The desktop's GlobalShortcuts portal did not bind F2: %1")
                         .arg(kBindAdvice));
            break;
        case Outcome::pending:
            break;
    }
}

}  // namespace orvelle
