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

struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

// Call before use.
void register_portal_types();

// On Wayland no program sees the keys meant for others, so the portal binds
// the hotkey for us. The exchange is asynchronous; its outcome is one line.
class PortalShortcuts final : public QObject {
    Q_OBJECT

public:
    enum class Outcome { pending, bound, no_portal, refused };

    // `on_activated` runs on this object's thread for every press.
    PortalShortcuts(QDBusConnection bus, std::function<void()> on_activated,
                    QObject* parent = nullptr);

    // In the portal's own form ("F2", "CTRL+SHIFT+a"); set before start().
    void set_preferred_trigger(const QString& trigger) { preferred_trigger_ = trigger; }

    // Returns at once.
    void start();

    Outcome outcome() const { return outcome_; }

    static constexpr const char* kShortcutId = "analyze";

private Q_SLOTS:
    void on_session_response(uint response, const QVariantMap& results);
    void on_bind_response(uint response, const QVariantMap& results);
    void on_activated(const QDBusObjectPath& session, const QString& shortcut_id,
                      qulonglong timestamp, const QVariantMap& options);

private:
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
