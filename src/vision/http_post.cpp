/*
 * Posts a JSON body through libcurl's multi interface in short polls, so that cancellation and the
 * time limits are checked while nothing arrives. A Transfer holds the state that the write, read,
 * socket and prereq callbacks share through its address; post_json creates the handles,
 * set_transfer_options wires the callbacks, run_transfer drives them and conclude turns the
 * outcome into an HttpResult. With a gate, the connection opens first and the gate supplies the
 * body later.
 */
#include "vision/http_post.h"

#include "base/workers.h"
#include "platform/socket_state.h"
#include "vision/answer_sink.h"
#include "vision/connection_share.h"
#include "vision/event_stream.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace orvelle {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// While no data moves.
constexpr int kPollMs = 50;
// After the last event: a response read to its end leaves the connection fit
// for the next request; one that does not end in this time is dropped.
constexpr std::chrono::milliseconds kEndGrace{250};

// Compares only the start, case-insensitively, so "text/event-stream; charset=utf-8" matches; a
// missing Content-Type (null) does not.
bool is_event_stream(const char* content_type) {
    constexpr std::string_view kType = "text/event-stream";
    return content_type != nullptr && strncasecmp(content_type, kType.data(), kType.size()) == 0;
}

// Its address is the data of every callback, so it must stay in place until the handle leaves the
// multi handle.
struct Transfer {
    enum class Mode { undecided, whole, stream };

    CURL* curl = nullptr;
    AnswerStream stream;
    HttpResult* result = nullptr;
    Mode mode = Mode::undecided;
    std::string lead;  // blank bytes before the first visible one, while undecided
    // Set when a whole body would pass kMaxAnswerBytes; take then returns 0, libcurl ends with a
    // write error, and conclude reports too_large instead of that error.
    bool too_large = false;
    bool stopped = false;  // the reader has read the end
    Clock::time_point stopped_at;
    bool cancelled = false;
    Clock::time_point started = Clock::now();  // the limits count from here

    RequestGate* gate = nullptr;
    const std::string* body = nullptr;
    std::size_t body_sent = 0;
    std::string api_key;
    HeaderList gated_headers;
    std::vector<curl_socket_t> sockets;  // made for this transfer, newest last

    // The result sticks: once set, cancelled is never cleared, so a sink that stops reporting a
    // cancel does not resume the transfer.
    bool wants_cancel() {
        if (workers_stopping() || (stream.sink != nullptr && stream.sink->cancelled())) {
            cancelled = true;
        }
        return cancelled;
    }

    // A service that ignores "stream" sends a JSON object, even as an event
    // stream.
    std::size_t decide(std::string_view data) {
        // Reached through take from the write callback, after the head was read, so status and
        // type are known. Returning 0 with mode set means nothing was taken yet and take handles
        // the same data; while undecided, the return is what lead held. Example: a chunk of only
        // CR LF is held (returns 2); a following "data: ..." makes it stream, a following "{..."
        // makes it whole.
        long status = 0;
        const char* content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        if (stream.reader == nullptr || status < 200 || status >= 300 ||
            !is_event_stream(content_type)) {
            mode = Mode::whole;
            return 0;
        }
        const std::size_t visible = data.find_first_not_of(" \t\r\n");
        if (visible == std::string_view::npos) {
            lead.append(data);
            return data.size();
        }
        mode = data[visible] == '{' ? Mode::whole : Mode::stream;
        return 0;
    }

    // Returns the bytes accepted; any count below data.size() makes libcurl end the transfer with
    // a write error, which is how a cancel and the size cap stop it.
    std::size_t take(std::string_view data) {
        if (wants_cancel()) return 0;
        if (stopped) return data.size();  // the response's end, read to keep the connection
        if (mode == Mode::undecided) {
            if (const std::size_t held = decide(data); mode == Mode::undecided) return held;
        }
        if (mode == Mode::whole) {
            std::string& body = result->body;
            // lead fills only before the first decision, so body is still empty here and assigning
            // suffices; the blanks count toward the cap.
            if (!lead.empty()) body = std::exchange(lead, {});
            // Example: 10 bytes under kMaxAnswerBytes already kept and a 16-byte chunk: the sum
            // passes the cap and none of the chunk is appended.
            if (body.size() + data.size() > kMaxAnswerBytes) {
                too_large = true;
                return 0;
            }
            body.append(data);
            return data.size();
        }
        result->streamed = true;
        // Held blanks are fed before the chunk; false from either feed means the reader has its
        // end, and blanks that end it keep the chunk unfed.
        const bool more = (lead.empty() || stream.reader->feed(std::exchange(lead, {}))) &&
                          stream.reader->feed(data);
        if (!more) {
            stopped = true;
            stopped_at = Clock::now();
        }
        return data.size();
    }
};

bool append_header(HeaderList& list, const std::string& line);
bool append_request_headers(HeaderList& list, const std::string& api_key);

// Searches newest first, so a later socket wins over an older one that had the same port; -1 when
// none matches, as for a connection opened before this transfer, for which socket_callback never
// ran.
int socket_for(const Transfer& transfer, int local_port) {
    for (auto it = transfer.sockets.rbegin(); it != transfer.sockets.rend(); ++it) {
        if (socket_local_port(int(*it)) == local_port) return int(*it);
    }
    return -1;
}

int socket_callback(void* target, curl_socket_t socket, curlsocktype) {
    static_cast<Transfer*>(target)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

// Before a byte of the request is written. The header list is made again with
// the body's length; libcurl reads it only after this returns.
int prereq_callback(void* target, char*, char*, int, int local_port) {
    auto& transfer = *static_cast<Transfer*>(target);
    AnswerStream stream;
    const std::string* body =
        transfer.gate->wait_for_request(socket_for(transfer, local_port), stream);
    HeaderList headers;
    // A null body or a failed append aborts, and cancelled makes conclude report a cancel rather
    // than a curl error. The length must be explicit because the body comes through read_callback
    // without a size option; the empty header value removes the one libcurl would add.
    if (body == nullptr || !append_request_headers(headers, transfer.api_key) ||
        !append_header(headers, "Content-Length: " + std::to_string(body->size())) ||
        // The length is given: no chunked encoding.
        !append_header(headers, "Transfer-Encoding:")) {
        transfer.cancelled = true;
        return CURL_PREREQFUNC_ABORT;
    }
    transfer.gated_headers = std::move(headers);
    curl_easy_setopt(transfer.curl, CURLOPT_HTTPHEADER, transfer.gated_headers.get());
    transfer.body = body;
    transfer.stream = stream;
    transfer.started = Clock::now();
    return CURL_PREREQFUNC_OK;
}

std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* target) {
    auto& transfer = *static_cast<Transfer*>(target);
    if (transfer.body == nullptr || transfer.wants_cancel()) return CURL_READFUNC_ABORT;
    // Example: 100,000 bytes through a 65,536-byte buffer go as 65,536, then 34,464, then 0, which
    // libcurl takes as the body's end.
    const std::size_t length = std::min(size * count, transfer.body->size() - transfer.body_sent);
    std::memcpy(buffer, transfer.body->data() + transfer.body_sent, length);
    transfer.body_sent += length;
    return length;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* target) {
    return static_cast<Transfer*>(target)->take(std::string_view(data, size * count));
}

bool append_header(HeaderList& list, const std::string& line) {
    // On failure libcurl returns null and leaves the old list intact, still owned by list. On
    // success a non-empty list keeps its head, so release comes first: resetting to the same
    // pointer would free the list in use.
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) {
        return false;
    }
    list.release();
    list.reset(extended);
    return true;
}

bool append_request_headers(HeaderList& list, const std::string& api_key) {
    // curl adds "Expect: 100-continue" to large bodies and may then wait a
    // second for a go-ahead that not every server or relay sends. No key:
    // no Authorization header at all rather than an empty one.
    return (api_key.empty() || append_header(list, "Authorization: Bearer " + api_key)) &&
           append_header(list, "Content-Type: application/json") && append_header(list, "Expect:");
}

// Truncates to tenths and drops a zero tenth: 2,549 ms gives "2.5 s", 30,000 ms gives "30 s".
std::string seconds_text(std::chrono::milliseconds duration) {
    const auto tenths = duration.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

void set_transfer_options(Transfer& transfer, const std::string& url, const std::string& api_key,
                          const HeaderList& headers, const std::string& body,
                          const ServiceSettings& settings, const TransferSetup& setup,
                          char* error_buffer) {
    // libcurl keeps the header list, the POSTFIELDS body and the error buffer by pointer, without
    // copying, so all three must outlive run_transfer; post_json holds them on its stack.
    CURL* curl = transfer.curl;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Gated: socket_callback records new sockets so prereq_callback can name one to the gate,
    // which then gives the body that read_callback sends.
    if (setup.gate != nullptr) {
        transfer.gate = setup.gate;
        transfer.api_key = api_key;
        curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, socket_callback);
        curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, prereq_callback);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_callback);
        curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (setup.share != nullptr) setup.share->attach(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    // Worker threads: time-outs must not be implemented with signals.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Only the connect limit is libcurl's; run_transfer measures the total and stall limits
    // itself.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
}

// The multi interface in short steps rather than curl_easy_perform: a cancel
// must act while no byte moves, and the time-outs depend on what arrived.
// Returns curl's code once the transfer is done; a time-out or stall is
// written into `result`.
CURLcode run_transfer(CURLM* multi, Transfer& transfer, const ServiceSettings& settings,
                      HttpResult& result) {
    transfer.started = Clock::now();
    curl_multi_add_handle(multi, transfer.curl);
    std::size_t events_seen = 0;
    Clock::time_point last_event = transfer.started;
    CURLcode code = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
                finished = true;
            }
        }
        if (finished) break;
        if (transfer.wants_cancel()) break;
        const auto now = Clock::now();
        // Once the reader has its end, the rest of the response gets kEndGrace to arrive; then the
        // loop stops without a failure.
        if (transfer.stopped && now - transfer.stopped_at >= kEndGrace) break;
        // Events count only in stream mode. Before the first, the total limit applies; after it,
        // only the stall limit, counted from the last change in the count. Example: a 30 s stall
        // limit, 3 events by t = 10 s and still 3 at t = 40 s end the transfer as stalled.
        const std::size_t events =
            transfer.mode == Transfer::Mode::stream ? transfer.stream.reader->events_read() : 0;
        if (events > 0) {
            if (events != events_seen) {
                events_seen = events;
                last_event = now;
            }
            if (now - last_event >= settings.stall_timeout) {
                result.failure = HttpResult::Failure::stalled;
                result.error = "no event for " + seconds_text(settings.stall_timeout);
                break;
            }
        } else if (now - transfer.started >= settings.total_timeout) {
            result.failure = HttpResult::Failure::timed_out;
            result.error = "no answer within " + seconds_text(settings.total_timeout);
            break;
        }
        curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    }
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_multi_remove_handle(multi, transfer.curl);
    return code;
}

// What an ended transfer amounts to; a failure keeps no body.
void conclude(HttpResult& result, Transfer& transfer, CURLcode code, const char* error_buffer) {
    // The order picks the cause reported: cancel, then a limit set by run_transfer, then the size
    // cap, whose write error would otherwise read as a lost connection.
    if (transfer.cancelled) {
        result.failure = HttpResult::Failure::cancelled;
        result.body.clear();
        return;
    }
    if (result.failure != HttpResult::Failure::none) {
        result.body.clear();
        return;
    }
    if (transfer.too_large) {
        result.failure = HttpResult::Failure::too_large;
        result.error = "the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MB";
        result.body.clear();
        return;
    }
    // A reader that had its end decides the outcome; the curl code is ignored.
    if (transfer.stopped) return;
    if (code != CURLE_OK) {
        // The connect limit is the only one libcurl itself enforces here.
        result.failure = code == CURLE_OPERATION_TIMEDOUT ? HttpResult::Failure::timed_out
                                                          : HttpResult::Failure::no_connection;
        result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        result.body.clear();
        return;
    }
    if (transfer.mode == Transfer::Mode::undecided && !transfer.lead.empty()) {
        result.body = std::move(transfer.lead);  // a body of blanks only
    }
}

}  // namespace

HttpResult post_json(const std::string& url, const std::string& api_key, const std::string& body,
                     const ServiceSettings& settings, AnswerStream stream,
                     const TransferSetup& setup) {
    HttpResult result;
    EasyHandle handle(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    HeaderList headers;
    if (!handle || !multi || !append_request_headers(headers, api_key)) {
        result.failure = HttpResult::Failure::no_connection;
        result.error = "cannot set up the HTTP request";
        return result;
    }
    Transfer transfer;
    transfer.curl = handle.get();
    transfer.stream = stream;
    transfer.result = &result;
    char error_buffer[CURL_ERROR_SIZE] = {};
    set_transfer_options(transfer, url, api_key, headers, body, settings, setup, error_buffer);
    const CURLcode code = run_transfer(multi.get(), transfer, settings, result);
    conclude(result, transfer, code, error_buffer);
    return result;
}

}  // namespace orvelle
