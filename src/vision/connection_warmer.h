#pragma once

#include "vision/connection_share.h"
#include "vision/http_post.h"
#include "vision/service_settings.h"

#include <memory>
#include <mutex>
#include <string>

namespace orvelle {

// Opens the connection while the user is still choosing. libcurl keeps no
// connection it opened without a request, so the warm connection is a
// request held back at its gate, its handshake done.
class ConnectionWarmer final : public std::enable_shared_from_this<ConnectionWarmer> {
public:
    ConnectionWarmer(std::string url, std::string api_key, ServiceSettings settings);
    ~ConnectionWarmer();

    // Kept while the hold lives, at most ConnectionShare::kMaxIdle; closed
    // unused when the last hold goes. UI thread.
    std::shared_ptr<void> warm();

    // Waits for the warm connection's handshake if it is under way. Any
    // thread.
    HttpResult post(const std::string& body, AnswerStream stream);

private:
    struct Parked;
    void open(const std::shared_ptr<Parked>& parked);
    void release();

    const std::string url_;
    const std::string api_key_;
    const ServiceSettings settings_;
    ConnectionShare share_;

    std::mutex mutex_;
    std::shared_ptr<Parked> parked_;  // the connection the next request takes
    int holds_ = 0;
};

}  // namespace orvelle
