#pragma once

#include <array>
#include <chrono>
#include <mutex>

namespace orvelle {

// So that a connection opened for one request serves the next, though each
// request has its own thread and handle.
class ConnectionShare {
public:
    // Front ends commonly drop idle connections after 60 s or more (nginx,
    // cloud load balancers): we close first, before one can be found dead.
    static constexpr std::chrono::seconds kMaxIdle{30};

    ConnectionShare();
    ~ConnectionShare();
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;

    bool valid() const { return share_ != nullptr; }
    // No-op when not valid.
    void attach(void* curl) const;

private:
    friend struct ShareLocks;

    void* share_ = nullptr;
    // One lock per kind of shared data (libcurl's curl_lock_data values).
    mutable std::array<std::mutex, 16> locks_;
};

}  // namespace orvelle
