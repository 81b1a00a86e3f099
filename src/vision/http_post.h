#pragma once

#include "vision/service_settings.h"

#include <string>
#include <string_view>

namespace orvelle {

// The largest answer body taken in whole. A model's answer is a few
// kilobytes; a body beyond this is a faulty service or relay, and holding
// (then showing) it would stall the program.
inline constexpr std::size_t kMaxAnswerBytes = 8u * 1024 * 1024;

class AnswerSink;
class AnswerStreamReader;

// Where a streamed answer goes: the reader it is fed to until it has read the
// end, and the sink asked, for each piece of data and at least every 50 ms
// while none comes, whether it was cancelled (the connection then drops at
// once).
struct AnswerStream {
    AnswerStreamReader* reader = nullptr;
    const AnswerSink* sink = nullptr;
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
    // Returns its body (alive until the transfer ends) and sets `stream`,
    // or returns null to close the connection unused.
    virtual const std::string* wait_for_request(int socket, AnswerStream& stream) = 0;
};

// Where a request's connection comes from.
struct TransferSetup {
    // Connections, TLS sessions and name look-ups shared with the other
    // requests of the same client; null: a connection of its own.
    const ConnectionShare* share = nullptr;
    // Set: `body` and `stream` of post_json are unused; the gate gives them.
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
        cancelled,      // the sink asked to stop, or the program is ending
    };

    Failure failure = Failure::none;
    long status = 0;        // HTTP status, once the answer's head arrived
    bool streamed = false;  // the body went to the stream reader, not into `body`
    std::string body;       // a whole answer's body when failure is none
    std::string error;      // libcurl's own words when it failed; never holds headers
};

// Sends `body` as JSON to `url` with the key as bearer token, through its own
// libcurl handle, so any number of threads may call it at once. TLS peer and
// host verification stay on; redirects are not followed (the key is not
// offered to another address). Never retries: a request that reached the
// service may already be charged.
//
// With a reader in `stream`, a 2xx answer of type text/event-stream goes to
// it as it arrives (unless it turns out to be a JSON object); every other
// answer is read whole into `body`, as without one. Until a streamed answer's first
// event arrives, settings.total_timeout bounds the exchange; after that only
// settings.stall_timeout between events does. With a gate these limits
// count from the moment the gate lets the request go.
HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings, AnswerStream stream = {},
                     const TransferSetup& setup = {});

}  // namespace orvelle
