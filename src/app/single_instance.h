#pragma once

#include "app/command_protocol.h"
#include "platform/files.h"

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace orvelle {

// Where the running program keeps its lock and its command socket: one pair
// per user, resource folder and display, in a private folder of the user's
// runtime folder. Two resource folders or two displays never share a pair.
struct InstanceAddress {
    QString lock_path;
    QString socket_path;
};

// The display the program shows its windows on, as the environment names it
// ("x11::0", "wayland:wayland-0"), or empty when there is none.
QString current_display();

// The address for this user, `resource_folder` and `display`. Creates the
// private folder (mode 0700) when it is missing; on failure returns nothing
// and says why in `error`.
std::optional<InstanceAddress> instance_address(const QString& resource_folder,
                                                const QString& display, QString* error);

// Answers the requests of command lines, one request line per connection,
// with at most kMaxCommandLength bytes read from each.
class CommandServer final : public QObject {
public:
    using Handler = std::function<Reply(const Command&)>;

    explicit CommandServer(QObject* parent = nullptr);

    // Listens at `socket_path`, readable and writable by the user alone; a
    // socket left there by a program that ended replaces nothing else, since
    // the caller holds the lock. Returns false with `error` on failure.
    bool listen(const QString& socket_path, QString* error);

    // From now on requests are answered through `handler` (on this thread);
    // connections made before wait for this moment.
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

// The running program's side of one instance: the lock, then the socket.
class SingleInstance final {
public:
    SingleInstance() = default;

    // False when another program already runs for this user, resource folder
    // and display. When the lock cannot be made at all, says so and returns
    // true: the program runs, only without the guard.
    bool claim();

    void serve(CommandServer::Handler handler) { server_.serve(std::move(handler)); }

    // Once the loop has ended the program no longer runs in the user's eyes,
    // though it may wait a while for a worker still in flight: the socket
    // closes and the lock goes, so a new start or a command need not wait.
    void release();

private:
    std::optional<FileLock> lock_;
    CommandServer server_;
};

// The command line's side: sends `command` to the program running for this
// resource folder and display and waits for its answer.
struct SendOutcome {
    enum class Status { answered, not_running, no_answer } status;
    Reply reply = Reply::unknown;
    QString error;
};
SendOutcome send_command(const InstanceAddress& address, const Command& command);

}  // namespace orvelle
