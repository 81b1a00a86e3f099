#pragma once

#include "vision/service_settings.h"

#include <string>
#include <string_view>

namespace orvelle {

class AnswerSink;
class AnswerStreamReader;

// The largest answer body taken in whole. A model's answer is a few
// kilobytes; a body beyond this is a faulty service or relay, and holding
// (then showing) it would stall the program.
inline constexpr std::size_t kMaxAnswerBytes = 8u * 1024 * 1024;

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
// With `stream`, a 2xx answer of type text/event-stream is fed to it as it
// arrives (unless it turns out to be a JSON object) until it has read the
// end; every other answer is read whole into `body`, as without one. Until a
// streamed answer's first event arrives, settings.total_timeout bounds the
// exchange; after that only settings.stall_timeout between events does.
// `sink` is asked for each piece of data, and at least every 50 ms while
// none comes, whether it was cancelled: the connection then drops at once.
HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings, AnswerStreamReader* stream = nullptr,
                     const AnswerSink* sink = nullptr);

}  // namespace orvelle
