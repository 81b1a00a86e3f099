#pragma once

// A TCP relay on 127.0.0.1 in front of another loopback port: it passes the
// bytes on unchanged, optionally each direction `delay` late (a long network
// path, without its bandwidth limit), and counts connections and the bytes
// the clients sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvelle::test {

class TcpRelay final {
public:
    explicit TcpRelay(int target_port,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int port() const { return port_; }

    std::size_t connections_accepted() const;
    // Connections whose client side has closed.
    std::size_t connections_closed() const;
    // Every byte the clients sent, over all connections.
    std::size_t bytes_from_clients() const;
    bool wait_for_connections(std::size_t accepted, std::size_t closed = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Pipe;
    void accept_loop();
    void pump(int from, int to, bool from_client);

    int listener_ = -1;
    int port_ = 0;
    int target_port_ = 0;
    std::chrono::milliseconds delay_;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t accepted_ = 0;
    std::size_t closed_ = 0;
    std::size_t client_bytes_ = 0;
    std::vector<int> sockets_;
    std::vector<std::thread> pumps_;
};

}  // namespace orvelle::test
