#include "vision/http_post.h"

#include <curl/curl.h>

#include <memory>

namespace orvelle {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    if (body->size() + size * count > kMaxAnswerBytes) {
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    body->append(data, size * count);
    return size * count;
}

bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) {
        return false;
    }
    list.release();
    list.reset(extended);
    return true;
}

}  // namespace

HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings) {
    HttpResult result;
    EasyHandle handle(curl_easy_init());
    HeaderList headers;
    // curl adds "Expect: 100-continue" to large bodies and may then wait a
    // second for a go-ahead that not every server or relay sends.
    if (!handle || !append_header(headers, "Authorization: Bearer " + api_key) ||
        !append_header(headers, "Content-Type: application/json") ||
        !append_header(headers, "Expect:")) {
        result.failure = HttpResult::Failure::no_connection;
        result.error = "cannot set up the HTTP request";
        return result;
    }

    CURL* curl = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Worker threads: time-outs must not be implemented with signals.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));

    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_WRITE_ERROR) {
        result.failure = HttpResult::Failure::too_large;
        result.error = "the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MB";
        result.body.clear();
        return result;
    }
    if (code != CURLE_OK) {
        result.failure = code == CURLE_OPERATION_TIMEDOUT ? HttpResult::Failure::timed_out
                                                          : HttpResult::Failure::no_connection;
        result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        result.body.clear();
        return result;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

}  // namespace orvelle
