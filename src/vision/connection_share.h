#pragma once

#include <array>
#include <chrono>
#include <mutex>

namespace orvelle {

// One client's libcurl share: its requests, each on its own worker thread
// and handle, take their connections, TLS sessions and name look-ups from
// one cache, so a connection opened for one request serves the next.
class ConnectionShare {
public:
    // A connection idle for longer is not used again but closed. Front ends
    // commonly drop idle connections after 60 s or more (nginx, cloud load
    // balancers); 30 s stays well below that, so a kept connection is closed
    // by us before it can be found dead, and still covers choosing a prompt
    // or reading an answer before a follow-up.
    static constexpr std::chrono::seconds kMaxIdle{30};

    ConnectionShare();
    ~ConnectionShare();
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;

    bool valid() const { return share_ != nullptr; }
    // Makes the easy handle `curl` use the share (no-op when not valid).
    void attach(void* curl) const;

private:
    friend struct ShareLocks;

    void* share_ = nullptr;
    // One lock per kind of shared data (libcurl's curl_lock_data values).
    mutable std::array<std::mutex, 16> locks_;
};

}  // namespace orvelle
