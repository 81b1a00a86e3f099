/*
 * Wraps a libcurl share handle through which separate easy handles reuse connections, TLS sessions
 * and DNS results. ShareLocks forwards libcurl's lock callbacks to the per-kind mutexes of the
 * ConnectionShare given as user data. Any failed setup step leaves the share null, and attach then
 * does nothing.
 */
#include "vision/connection_share.h"

#include <curl/curl.h>

namespace orvelle {

struct ShareLocks {
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // The curl_lock_data value picks the mutex; at() checks it against the array's 16 entries.
        static_cast<ConnectionShare*>(self)->locks_.at(std::size_t(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ConnectionShare*>(self)->locks_.at(std::size_t(data)).unlock();
    }
};

ConnectionShare::ConnectionShare() {
    CURLSH* share = curl_share_init();
    if (share == nullptr) return;
    // The short-circuit stops at the first failing option, and the half-configured share is
    // cleaned up rather than kept.
    const bool set =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareLocks::lock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareLocks::unlock) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!set) {
        curl_share_cleanup(share);
        return;
    }
    share_ = share;
}

// Closes the connections still kept; every handle that used it is gone.
ConnectionShare::~ConnectionShare() {
    if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void ConnectionShare::attach(void* curl) const {
    if (share_ == nullptr) return;
    curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_SHARE, share_);
    // This handle does not reuse a connection that has been idle for more than kMaxIdle (30 s).
    curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_MAXAGE_CONN,
                     static_cast<long>(kMaxIdle.count()));
}

}  // namespace orvelle
