#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>

namespace orvelle {

// One shortcut as the desktop's GlobalShortcuts portal describes it: an id
// and its properties ("description", "preferred_trigger", and from the
// desktop "trigger_description").
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

// Registers PortalShortcut and its list with QtDBus; call before use.
void register_portal_types();

// F2 on a Wayland session, where no program sees the keys meant for others:
// the desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts)
// binds a shortcut for us and signals each press. The exchange is
// asynchronous; its outcome is one diagnostic line.
class PortalShortcuts final : public QObject {
    Q_OBJECT

public:
    enum class Outcome { pending, bound, no_portal, refused };

    // `on_activated` runs on this object's thread for every press.
    PortalShortcuts(QDBusConnection bus, std::function<void()> on_activated,
                    QObject* parent = nullptr);

    // The trigger the desktop is asked for, in the portal's own form ("F2",
    // "CTRL+SHIFT+a"); F2 unless set before start().
    void set_preferred_trigger(const QString& trigger) { preferred_trigger_ = trigger; }

    // Creates the portal session and asks for the binding; returns at once.
    void start();

    Outcome outcome() const { return outcome_; }

    // The id of the one shortcut Orvelle binds.
    static constexpr const char* kShortcutId = "analyze";

private Q_SLOTS:
    void on_session_response(uint response, const QVariantMap& results);
    void on_bind_response(uint response, const QVariantMap& results);
    void on_activated(const QDBusObjectPath& session, const QString& shortcut_id,
                      qulonglong timestamp, const QVariantMap& options);

private:
    // Where the portal will answer a call made with `token`.
    QString request_path(const QString& token) const;
    bool expect_response(const QString& path, const char* slot);
    void forget_response(const QString& path, const char* slot);
    void call(const QString& method, const QVariantList& arguments, const QString& token,
              const char* slot);
    void bind_shortcuts();
    void finish(Outcome outcome, const QString& detail = {});

    QDBusConnection bus_;
    std::function<void()> on_activated_;
    QString session_handle_;
    QString preferred_trigger_ = QStringLiteral("F2");
    Outcome outcome_ = Outcome::pending;
};

}  // namespace orvelle

Q_DECLARE_METATYPE(orvelle::PortalShortcut)
