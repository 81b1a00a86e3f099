#pragma once

#include "app/command_protocol.h"
#include "platform/files.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace orvelle {

// One pair per user, resource folder and display, in a private folder of the
// user's runtime folder.
struct InstanceAddress {
    QString lock_path;
    QString socket_path;
};

// "x11::0", "wayland:wayland-0", or empty when there is none.
QString current_display();

// Creates the private folder (mode 0700) when it is missing.
std::optional<InstanceAddress> instance_address(const QString& resource_folder,
                                                const QString& display, QString* error);

// One request line per connection, at most kMaxCommandLength bytes read.
class CommandServer final : public QObject {
public:
    using Handler = std::function<Reply(const Command&)>;

    explicit CommandServer(QObject* parent = nullptr);

    // The user alone may use it. A socket left there is replaced: the caller
    // holds the lock, so its program has ended.
    bool listen(const QString& socket_path, QString* error);

    // Connections made before wait for this moment.
    void serve(Handler handler);

    void close() { server_.close(); }

private:
    void take_pending_connections();
    void answer(class QLocalSocket* socket);

    QLocalServer server_;
    Handler handler_;
    int open_connections_ = 0;
    int busy_connections_ = 0;
};

class SingleInstance final {
public:
    SingleInstance() = default;

    // When the lock cannot be made at all, says so and returns true: the
    // program runs, only without the guard.
    bool claim();

    void serve(CommandServer::Handler handler) { server_.serve(std::move(handler)); }

    // Called once the loop has ended, so a new start or a command need not
    // wait for a worker still in flight.
    void release();

private:
    std::optional<FileLock> lock_;
    CommandServer server_;
};

struct SendOutcome {
    enum class Status { answered, not_running, no_answer } status;
    Reply reply = Reply::unknown;
    QString error;
};
SendOutcome send_command(const InstanceAddress& address, const Command& command);

}  // namespace orvelle
