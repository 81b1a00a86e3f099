#pragma once

// A real HTTP(S) server on 127.0.0.1 standing in for the chat-completions
// service: it records every request and answers from a queue of replies.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvelle::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One answer of the service.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;             // wait before answering
    bool reset_mid_body = false;  // send half the body, then drop the connection

    // 200 with choices[0].message.content = text (and finish_reason "stop").
    static Reply answer(const std::string& text);
    // 200 with the content as an array of {"type": "text", "text": ...} parts,
    // as the vendor may send it for vision models.
    static Reply answer_parts(const std::vector<std::string>& texts);
    // 200 with an empty "choices" array: no usable answer.
    static Reply no_choices();
    // The vendor's error shape: {"error": {"code": "...", "message": "..."}}.
    static Reply error(int status, const std::string& code,
                       const std::string& message = "error from the fake service");
    // Any status and body as they are.
    static Reply raw(int status, std::string body, std::string content_type = "application/json");

    Reply& after_ms(int delay) {
        delay_ms = delay;
        return *this;
    }
};

void to_json(nlohmann::json& j, const Reply& reply);
void from_json(const nlohmann::json& j, Reply& reply);
void to_json(nlohmann::json& j, const RecordedRequest& request);
void from_json(const nlohmann::json& j, RecordedRequest& request);

class FakeService final {
public:
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };

    // Listens on 127.0.0.1 on a free port; HTTPS when `tls` is given. With
    // `control` the /__control/ endpoints are served too (for the separate
    // program other processes drive).
    explicit FakeService(std::optional<Tls> tls = std::nullopt, bool control = false);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    // What to put in "base_url": scheme, host, port and the service's path.
    std::string base_url() const;

    // Replies are used in the order pushed; when none is queued the default
    // reply answers (at first: Reply::answer("fake answer")).
    void push(Reply reply);
    void set_default(Reply reply);

    // Answers every request from what it holds, in place of the queue and the
    // default (in-process only). Runs on the server's threads, several at once.
    using Responder = std::function<Reply(const RecordedRequest&)>;
    void set_responder(Responder responder);

    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void handle(const RecordedRequest& request, Reply& reply);
    void sleep_unless_stopping(int delay_ms);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Reply> queue_;
    Reply default_reply_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
    bool stopping_ = false;
};

}  // namespace orvelle::test
