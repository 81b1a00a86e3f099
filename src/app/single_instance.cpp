#include "app/single_instance.h"

#include "base/diagnostics.h"
#include "platform/files.h"
#include "platform/installed_resources.h"
#include "storage/resource_files.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <memory>

namespace orvelle {
namespace {

// More open connections than this are refused: commands come one at a time
// from a person, so a flood is a fault or a misbehaving program.
constexpr int kMaxOpenConnections = 16;

// A connection that sends no complete request within this time is dropped,
// so an idle client cannot hold a slot for ever.
constexpr int kRequestTimeoutMs = 10000;

constexpr int kBusyAnswerMs = 2000;

// Also for the answer: the program's loop may be busy, or a start-up error
// box may still be open.
constexpr int kConnectRetryMs = 5000;
constexpr int kAnswerTimeoutMs = 15000;

// ":0.0" and ":0" name the same display.
QString without_screen_number(QString display) {
    const qsizetype colon = display.lastIndexOf(u':');
    const qsizetype dot = display.lastIndexOf(u'.');
    if (colon >= 0 && dot > colon) {
        display.truncate(dot);
    }
    return display;
}

}  // namespace

QString current_display() {
    const QString x11 = qEnvironmentVariable("DISPLAY");
    if (!x11.isEmpty()) {
        return QStringLiteral("x11:") + without_screen_number(x11);
    }
    const QString wayland = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (!wayland.isEmpty()) {
        return QStringLiteral("wayland:") + wayland;
    }
    return {};
}

std::optional<InstanceAddress> instance_address(const QString& resource_folder,
                                                const QString& display, QString* error) {
    const QString runtime = per_user_runtime_dir();
    if (runtime.isEmpty()) {
        *error = QStringLiteral("no runtime folder");
        return std::nullopt;
    }
    const QString folder = runtime + QStringLiteral("/orvelle");
    if (!make_private_folder(folder, error)) {
        return std::nullopt;
    }

    const QString canonical = QFileInfo(resource_folder).canonicalFilePath();
    const QByteArray identity = QStringLiteral("%1\n%2\n%3")
                                    .arg(current_user_id())
                                    .arg(canonical.isEmpty() ? resource_folder : canonical, display)
                                    .toUtf8();
    // 64 bits of the digest: short enough for a socket path, far beyond any
    // chance collision among one user's folders.
    const QString name = QString::fromLatin1(
        QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex().left(16));
    return InstanceAddress{folder + u'/' + name + QStringLiteral(".lock"),
                           folder + u'/' + name + QStringLiteral(".socket")};
}

CommandServer::CommandServer(QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
}

bool CommandServer::listen(const QString& socket_path, QString* error) {
    // Only the lock's holder gets here, so a socket file present now was left
    // by a program that ended without closing it.
    QLocalServer::removeServer(socket_path);
    if (!server_.listen(socket_path)) {
        *error = server_.errorString();
        return false;
    }
    return true;
}

void CommandServer::serve(Handler handler) {
    handler_ = std::move(handler);
    connect(&server_, &QLocalServer::newConnection, this, &CommandServer::take_pending_connections);
    take_pending_connections();
}

void CommandServer::take_pending_connections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Told "busy", the command line can say to try again; past a second
        // limit a connection is simply dropped.
        const bool busy = open_connections_ >= kMaxOpenConnections;
        int& count = busy ? busy_connections_ : open_connections_;
        if (count >= kMaxOpenConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++count;
        connect(socket, &QObject::destroyed, &server_, [&count] { --count; });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(busy ? kBusyAnswerMs : kRequestTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        if (busy) {
            // Left open until the client has read it: closed at once, the
            // client's own request would fail to go out, and the answer with it.
            connect(socket, &QLocalSocket::readyRead, socket,
                    [socket] { socket->skip(socket->bytesAvailable()); });
            socket->write(format_reply(Reply::busy));
            socket->flush();
        } else {
            answer(socket);
        }
    }
}

void CommandServer::answer(QLocalSocket* socket) {
    // Never more than one request's worth is kept, whatever arrives.
    socket->setReadBufferSize(kMaxCommandLength);
    const auto reply = [this, socket](Reply reply) {
        socket->disconnect(this);
        socket->write(format_reply(reply));
        socket->flush();
        socket->disconnectFromServer();
    };
    const auto on_ready_read = [this, socket, reply] {
        const QByteArray request = socket->peek(kMaxCommandLength);
        const qsizetype end = request.indexOf('\n');
        if (end < 0 && request.size() < kMaxCommandLength) {
            return;
        }
        const auto command =
            end < 0 ? std::nullopt : parse_command(QByteArrayView(request).first(end));
        if (!command) {
            log_line("Ignored a malformed message on the command socket");
            reply(Reply::unknown);
            return;
        }
        reply(handler_(*command));
    };
    connect(socket, &QLocalSocket::readyRead, this, on_ready_read);
    connect(socket, &QLocalSocket::disconnected, this, [socket] {
        // A request cut short; an empty connection is only a look.
        if (socket->bytesAvailable() > 0) {
            log_line("Ignored a malformed message on the command socket");
        }
    });
    if (socket->bytesAvailable() > 0) {
        on_ready_read();
    }
}

bool SingleInstance::claim() {
    QString error;
    const auto address = instance_address(resource_folder(), current_display(), &error);
    if (address) {
        lock_.emplace(address->lock_path);
        switch (lock_->claim(&error)) {
            case FileLock::Result::held_elsewhere:
                return false;
            case FileLock::Result::failed:
                break;
            case FileLock::Result::claimed:
                if (!server_.listen(address->socket_path, &error)) {
                    log_line(QStringLiteral("Command-line requests will not reach Orvelle: %1")
                                 .arg(error));
                }
                return true;
        }
    }
    log_line(QStringLiteral("Cannot make sure Orvelle runs only once (%1); command-line requests "
                            "will not reach it")
                 .arg(error));
    return true;
}

void SingleInstance::release() {
    server_.close();
    lock_.reset();
}

SendOutcome send_command(const InstanceAddress& address, const Command& command) {
    QLocalSocket socket;
    const QDeadlineTimer connect_deadline(kConnectRetryMs);
    for (socket.connectToServer(address.socket_path); !socket.waitForConnected(1000);
         socket.connectToServer(address.socket_path)) {
        // No socket: either nothing runs, or a program has the lock and is
        // about to listen.
        if (!FileLock::holder(address.lock_path)) {
            return {SendOutcome::Status::not_running, Reply::unknown, socket.errorString()};
        }
        if (connect_deadline.hasExpired()) {
            return {SendOutcome::Status::no_answer, Reply::unknown, socket.errorString()};
        }
        socket.abort();
        QThread::msleep(100);
    }

    socket.write(format_command(command));
    if (!socket.waitForBytesWritten(kAnswerTimeoutMs)) {
        return {SendOutcome::Status::no_answer, Reply::unknown, socket.errorString()};
    }
    const QDeadlineTimer answer_deadline(kAnswerTimeoutMs);
    while (!socket.canReadLine() && socket.bytesAvailable() < kMaxCommandLength) {
        if (!socket.waitForReadyRead(static_cast<int>(answer_deadline.remainingTime()))) {
            return {SendOutcome::Status::no_answer, Reply::unknown,
                    socket.state() == QLocalSocket::UnconnectedState
                        ? QStringLiteral("the connection was closed")
                        : socket.errorString()};
        }
    }
    const QByteArray answer = socket.readLine(kMaxCommandLength);
    const auto reply =
        answer.endsWith('\n') ? parse_reply(QByteArrayView(answer).chopped(1)) : std::nullopt;
    return {SendOutcome::Status::answered, reply.value_or(Reply::unknown), {}};
}

}  // namespace orvelle
