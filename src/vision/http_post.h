#pragma once

#include "vision/service_settings.h"

#include <string>
#include <string_view>

namespace orvelle {

// A model's answer is a few kilobytes; a larger body is a faulty service or
// relay, and showing it would stall the program.
inline constexpr std::size_t kMaxAnswerBytes = 8u * 1024 * 1024;

class AnswerSink;
class AnswerStreamReader;

// The sink is asked whether it was cancelled at each piece of data and at
// least every 50 ms while none comes.
struct AnswerStream {
    AnswerStreamReader* reader = nullptr;
    const AnswerSink* sink = nullptr;
};

class ConnectionShare;

// Opens the connection before the body is known, so the handshakes are over
// by the time it is. Nothing but the handshake goes out before
// wait_for_request() returns.
class RequestGate {
public:
    virtual ~RequestGate() = default;
    // Transfer thread; blocks until the request is known. The body must live
    // until the transfer ends; null closes the connection unused. `socket` is
    // -1 if unknown.
    virtual const std::string* wait_for_request(int socket, AnswerStream& stream) = 0;
};

struct TransferSetup {
    // Null: a connection of its own.
    const ConnectionShare* share = nullptr;
    // Set: `body` and `stream` of post_json are unused; the gate gives them.
    RequestGate* gate = nullptr;
};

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

// Thread-safe: a libcurl handle per call. Redirects are not followed, so the
// key is offered to no other address; never retries, as a request that
// reached the service may be charged. Only a 2xx text/event-stream answer goes
// to `stream`. The time limits count from the gate's release, when there is one.
HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings, AnswerStream stream = {},
                     const TransferSetup& setup = {});

}  // namespace orvelle
