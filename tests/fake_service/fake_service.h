#pragma once

// A real HTTP(S) server on 127.0.0.1 standing in for the chat-completions
// service: it records every request and answers from a queue of replies,
// whole or streamed as server-sent events, and tells how far each stream got
// and whether the client left it.

#include <QByteArray>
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
class DataSink;
}  // namespace httplib

namespace orvelle::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One write of a streamed reply: bytes as they go on the wire.
struct StreamStep {
    std::string bytes;
    int delay_ms = 0;   // wait before writing them
    bool held = false;  // and before that, until FakeService::release()
};

// How a streamed reply ends once its steps are written.
enum class StreamEnd {
    finish,  // the response ends properly
    cut,     // the connection is dropped
    stall,   // nothing more is sent; the connection stays open
};

// Builds the server-sent events of a streamed chat-completions answer, the
// way the vendor writes them. Each call that adds something adds one step:
// one write, which the service reports as sent (see FakeService::streams()).
class EventStream {
public:
    // One event whose choices[0].delta.content is `piece`.
    EventStream& text(const std::string& piece);
    // One event whose choices[0].delta.reasoning_content is `piece`: thinking.
    EventStream& thinking(const std::string& piece);
    // The closing chunk with this finish_reason (and the usage).
    EventStream& finish(const std::string& reason = "stop");
    // "data: [DONE]".
    EventStream& done();
    // An {"error": {"code": ..., "message": ...}} event.
    EventStream& error(const std::string& code,
                       const std::string& message = "error from the fake service");
    // A comment line (": text"), as services send to keep a connection open.
    EventStream& comment(const std::string& text = "keep-alive");
    // An event whose data line is `data` as given (JSON or not).
    EventStream& data(const std::string& data);
    // Bytes as given, no framing.
    EventStream& raw(const std::string& bytes);

    // Every following step waits this long before it is written.
    EventStream& every_ms(int delay);
    // The next step waits this long (instead of the every_ms pace).
    EventStream& pause_ms(int delay);
    // The next step waits (after its pause) until the test calls release():
    // the stream is certainly still running until then.
    EventStream& hold();
    // Following events end their lines with CR LF instead of LF.
    EventStream& crlf(bool on = true);
    // Each step goes out in writes of at most this many bytes, each flushed
    // on its own (so events split anywhere); 0 writes a step at once.
    EventStream& write_size(std::size_t bytes);
    // After the steps: drop the connection, or fall silent for `stall_ms`
    // (0: until the client leaves or the service stops), then drop it.
    EventStream& then_cut();
    EventStream& then_stall(int stall_ms = 0);

    // text() for each piece, then finish("stop") and done().
    static EventStream answer(const std::vector<std::string>& pieces, int every_ms = 0);

    std::vector<StreamStep> steps;
    StreamEnd end = StreamEnd::finish;
    int stall_ms = 0;
    std::size_t write_bytes = 0;

private:
    EventStream& event(const nlohmann::json& data);
    EventStream& add(std::string bytes);

    int every_ms_ = 0;
    int pause_ms_ = -1;
    bool hold_ = false;
    bool crlf_ = false;
};

// One answer of the service.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;             // wait before answering
    bool reset_mid_body = false;  // send half the body, then drop the connection

    // A streamed answer (made by stream_of or streamed_answer): `stream`
    // written step by step as chunks of the response, `body` unused.
    bool streamed = false;
    EventStream stream;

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

    // 200, text/event-stream, the events as built.
    static Reply stream_of(EventStream events);
    // A streamed answer of these text pieces, `every_ms` apart.
    static Reply streamed_answer(const std::vector<std::string>& pieces, int every_ms = 0);

    Reply& after_ms(int delay) {
        delay_ms = delay;
        return *this;
    }
};

// How one streamed reply went, as far as the service can tell.
struct StreamProgress {
    std::size_t request = 0;     // index into requests()
    std::size_t steps_sent = 0;  // steps written so far
    std::size_t steps_total = 0;
    bool over = false;           // the reply is over, one way or another
    bool client_closed = false;  // the client left before the reply was over
};

class FakeService final {
public:
    struct Tls {
        std::string cert_file;
        std::string key_file;
    };

    // Listens on 127.0.0.1 on a free port; HTTPS when `tls` is given.
    explicit FakeService(std::optional<Tls> tls = std::nullopt);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    // What to put in "base_url": scheme, host, port and the service's path.
    std::string base_url() const;
    // A "config.json" that points the program at this service.
    QByteArray config_json(const char* trigger_mode = "auto") const;

    // Replies are used in the order pushed; when none is queued the default
    // reply answers (at first: Reply::answer("fake answer")).
    void push(Reply reply);
    void set_default(Reply reply);

    // Answers every request from what it holds, in place of the queue and the
    // default. Runs on the server's threads, several at once.
    using Responder = std::function<Reply(const RecordedRequest&)>;
    void set_responder(Responder responder);

    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Connections accepted so far (over TLS each begins with a handshake),
    // and how many of them have ended, closed by either side.
    std::size_t connections_accepted() const;
    std::size_t connections_ended() const;
    bool wait_for_connections(std::size_t accepted, std::size_t ended = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // How long a connection may wait for its next (or first) request before
    // the service closes it; 5 s unless set. Before the first request only.
    void set_idle_timeout(std::chrono::seconds timeout);

    // Lets the next held step (EventStream::hold) go, now or when it comes.
    void release();

    // Every streamed reply so far, in the order they started.
    std::vector<StreamProgress> streams() const;
    // Waits until the last streamed reply has written `count` steps (true),
    // or is over without them, or the time is up (false).
    bool wait_for_steps_sent(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until the client has closed the connection of the last streamed
    // reply before it was over. The service notices within a few
    // milliseconds while it waits between steps or stalls; over TLS it may
    // notice only at its next write.
    bool wait_for_client_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct StreamRun;
    class CountingQueue;
    // Records the request and picks its reply; gives the request's index.
    std::size_t handle(const RecordedRequest& request, Reply& reply);
    void sleep_unless_stopping(int delay_ms);
    bool write_stream_step(StreamRun& run, httplib::DataSink& sink);
    // Waits `delay_ms` (or until stopped when negative); false when the
    // service stops or the client left meanwhile.
    bool wait_while_connected(StreamRun& run, int delay_ms);
    bool wait_for_release(StreamRun& run);
    void update_stream(const StreamRun& run, bool over, bool client_closed);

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
    std::vector<StreamProgress> streams_;
    std::size_t releases_ = 0;
    std::size_t holds_ = 0;
    std::size_t accepted_ = 0;
    std::size_t ended_ = 0;
    bool stopping_ = false;
};

}  // namespace orvelle::test
