#include "fake_service/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <stdexcept>
#include <string>

namespace orvelle::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, which the constructor reads back with
    // `getsockname`.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Without `TCP_NODELAY` small writes could wait for earlier acknowledgements and arrive later than
// `delay_`; a failure is ignored.
void no_delay(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace

TcpRelay::TcpRelay(int target_port, std::chrono::milliseconds delay)
    : target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("tcp relay: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int socket : sockets_) ::shutdown(socket, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& pump : pumps_) pump.join();
    for (const int socket : sockets_) ::close(socket);
    ::close(listener_);
}

void TcpRelay::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // `accept4` fails once the destructor shuts the listener down.
        if (client < 0) return;  // shut down
        const int service = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(target_port_);
        // When the target refuses, the client is closed at once and no counter changes.
        if (service < 0 ||
            ::connect(service, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
            ::close(client);
            if (service >= 0) ::close(service);
            continue;
        }
        no_delay(client);
        no_delay(service);
        std::lock_guard lock(mutex_);
        // The destructor shuts down only the sockets listed when it sets `stopping_`; a pair added
        // afterwards would never be shut down, its pumps would block in `recv`, and the joins
        // would hang.
        if (stopping_) {
            ::close(client);
            ::close(service);
            return;
        }
        ++accepted_;
        sockets_.push_back(client);
        sockets_.push_back(service);
        // Only the client-to-target pump counts bytes and, at its end, a closed connection.
        pumps_.emplace_back([this, client, service] { pump(client, service, true); });
        pumps_.emplace_back([this, client, service] { pump(service, client, false); });
        changed_.notify_all();
    }
}

// Reads `from` and writes to `to` what it read, `delay_` later. A reader
// and a writer, so the delay holds the bytes back without holding back the
// reading: bytes read together leave together, the path's length added.
void TcpRelay::pump(int from, int to, bool from_client) {
    struct Piece {
        // Arrival time plus `delay_`: with 50 ms, bytes read at t=0 and t=10 ms leave at 50 and 60
        // ms. Pieces are queued in order with one delay, so the front is always due first.
        Clock::time_point due;
        std::string bytes;
    };
    std::mutex queue_mutex;
    std::condition_variable queue_changed;
    std::deque<Piece> queue;
    bool ended = false;

    std::thread writer([&] {
        std::unique_lock lock(queue_mutex);
        for (;;) {
            queue_changed.wait(lock, [&] { return ended || !queue.empty(); });
            // The loop ends only on an empty queue, so pieces still queued after `ended` are sent
            // first.
            if (queue.empty()) break;
            if (Clock::now() < queue.front().due) {
                // A wakeup may be early or spurious, so the due time is checked again.
                queue_changed.wait_until(lock, queue.front().due);
                continue;
            }
            Piece piece = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            for (std::size_t at = 0; at < piece.bytes.size();) {
                const ssize_t sent =
                    ::send(to, piece.bytes.data() + at, piece.bytes.size() - at, MSG_NOSIGNAL);
                // When a send fails, the rest of this piece is dropped; later pieces are still
                // tried.
                if (sent <= 0) break;
                at += std::size_t(sent);
            }
            lock.lock();
        }
        // The other side sees the end after the bytes before it.
        ::shutdown(to, SHUT_WR);
    });

    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(from, buffer, sizeof(buffer), 0);
        // A zero return is the peer's orderly close; a negative one includes the destructor's
        // shutdown.
        if (got <= 0) break;
        if (from_client) {
            std::lock_guard lock(mutex_);
            client_bytes_ += std::size_t(got);
        }
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back({Clock::now() + delay_, std::string(buffer, std::size_t(got))});
        }
        queue_changed.notify_all();
    }
    {
        std::lock_guard lock(queue_mutex);
        ended = true;
    }
    queue_changed.notify_all();
    // Joined before `closed_` is raised, so a counted close means every client byte went on to the
    // target and its write side was shut.
    writer.join();
    if (from_client) {
        {
            std::lock_guard lock(mutex_);
            ++closed_;
        }
        changed_.notify_all();
    }
}

std::size_t TcpRelay::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t TcpRelay::connections_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t TcpRelay::bytes_from_clients() const {
    std::lock_guard lock(mutex_);
    return client_bytes_;
}

bool TcpRelay::wait_for_connections(std::size_t accepted, std::size_t closed,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counters are read under the lock; false means the timeout ran out first.
    return changed_.wait_for(lock, timeout,
                             [&] { return accepted_ >= accepted && closed_ >= closed; });
}

}  // namespace orvelle::test
