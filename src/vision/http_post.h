#pragma once

#include "vision/service_settings.h"

#include <string>
#include <string_view>

namespace orvelle {

// The largest answer body taken in whole. A model's answer is a few
// kilobytes; a body beyond this is a faulty service or relay, and holding
// (then showing) it would stall the program.
inline constexpr std::size_t kMaxAnswerBytes = 8u * 1024 * 1024;

// Takes the body of a successful event-stream answer while it arrives.
class StreamConsumer {
public:
    virtual ~StreamConsumer() = default;
    // The next bytes, as they came. False ends the transfer: the stream is
    // over, or cannot be read any further.
    virtual bool consume(std::string_view bytes) = 0;
    // How many whole events it has read: the answer is arriving while this
    // grows (bytes alone may be keep-alive comments).
    virtual std::size_t events_read() const = 0;
    // Polled for each piece of data and at least every 50 ms while waiting:
    // true drops the connection at once.
    virtual bool cancelled() const { return false; }
};

class ConnectionShare;

// A request whose connection is opened before its body is known, so that the
// TCP and TLS handshakes are over by the time the body is. Nothing but the
// handshake goes out until wait_for_request() returns.
class RequestGate {
public:
    virtual ~RequestGate() = default;
    // Called on the transfer's thread once the connection is up (`socket`
    // its descriptor, -1 if unknown); blocks until the request is known.
    // Returns its body (alive until the transfer ends) and sets `consumer`,
    // or returns null to close the connection unused.
    virtual const std::string* wait_for_request(int socket, StreamConsumer*& consumer) = 0;
};

// Where a request's connection comes from.
struct TransferSetup {
    // Connections, TLS sessions and name look-ups shared with the other
    // requests of the same client; null: a connection of its own.
    const ConnectionShare* share = nullptr;
    // Set: `body` and `consumer` of post_json are unused; the gate gives them.
    RequestGate* gate = nullptr;
};

// What came back from one POST.
struct HttpResult {
    enum class Failure {
        none,
        timed_out,      // no answer (or no complete whole answer) in time
        no_connection,  // could not connect, or the connection broke
        too_large,      // a whole body beyond kMaxAnswerBytes
        stalled,        // a streamed answer's events stopped for the stall limit
        cancelled,      // the consumer asked to stop, or the program is ending
    };

    Failure failure = Failure::none;
    long status = 0;        // HTTP status, once the answer's head arrived
    bool streamed = false;  // the body went to the consumer, not into `body`
    std::string body;       // a whole answer's body when failure is none
    std::string error;      // libcurl's own words when it failed; never holds headers
};

// Sends `body` as JSON to `url` with the key as bearer token, through its own
// libcurl handle, so any number of threads may call it at once. TLS peer and
// host verification stay on; redirects are not followed (the key is not
// offered to another address). Never retries: a request that reached the
// service may already be charged.
//
// With a consumer, a 2xx answer of type text/event-stream goes to it as it
// arrives (unless it turns out to be a JSON object); every other answer is
// read whole into `body`, as without one. Until a streamed answer's first
// event arrives, settings.total_timeout bounds the exchange; after that only
// settings.stall_timeout between events does. With a gate these limits
// count from the moment the gate lets the request go.
HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings, StreamConsumer* consumer = nullptr,
                     const TransferSetup& setup = {});

}  // namespace orvelle
