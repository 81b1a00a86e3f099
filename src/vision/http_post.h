#pragma once

#include "vision/service_settings.h"

#include <string>

namespace orvelle {

// The largest answer body taken in. A model's answer is a few kilobytes; a
// body beyond this is a faulty service or relay, and holding (then showing)
// it would stall the program.
inline constexpr std::size_t kMaxAnswerBytes = 8u * 1024 * 1024;

// What came back from one POST.
struct HttpResult {
    enum class Failure { none, timed_out, no_connection, too_large };

    Failure failure = Failure::none;
    long status = 0;    // HTTP status when failure is none
    std::string body;   // the answer's body when failure is none
    std::string error;  // libcurl's own words when it failed; never holds headers
};

// Sends `body` as JSON to `url` with the key as bearer token, through its own
// libcurl handle, so any number of threads may call it at once. TLS peer and
// host verification stay on; redirects are not followed (the key is not
// offered to another address). Never retries: a request that reached the
// service may already be charged.
HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings);

}  // namespace orvelle
