#pragma once

#include "vision/connection_share.h"
#include "vision/http_post.h"
#include "vision/service_settings.h"

#include <memory>
#include <mutex>
#include <string>

namespace orvelle {

// Opens the connection to the service while the user is still choosing what
// to ask, so that the request goes out at once when they have. libcurl keeps
// no connection it opened without a request, so the warm connection is a
// request held back at its gate, its handshake done; the next request's body
// is given to it. After the answer the connection stays in the client's
// share, where follow-ups find it.
class ConnectionWarmer final : public std::enable_shared_from_this<ConnectionWarmer> {
public:
    ConnectionWarmer(std::string url, std::string api_key, ServiceSettings settings);
    ~ConnectionWarmer();

    // Opens a connection on a worker, unless one is open or being opened
    // already, and keeps it while the returned hold lives, for at most
    // ConnectionShare::kMaxIdle and only while the service keeps it open.
    // When the last hold goes and no request took it, it is closed unused.
    // UI thread.
    std::shared_ptr<void> warm();

    // Sends `body` through the warm connection when there is one (waiting
    // for its handshake if that is still under way), else through the
    // share's cache. Any thread.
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
