#include "fake_service/fake_service.h"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace orvelle::test {
namespace {

nlohmann::json chunk(const nlohmann::json& delta, const nlohmann::json& finish_reason = nullptr) {
    nlohmann::json choice = {{"index", 0}, {"delta", delta}};
    if (!finish_reason.is_null()) choice["finish_reason"] = finish_reason;
    return {{"id", "fake-stream-1"},
            {"created", 1760000000},
            {"model", "glm-4v"},
            {"choices", nlohmann::json::array({choice})}};
}

// The connected socket whose peer is 127.0.0.1:`peer_port` and whose own
// port is `own_port`: httplib does not hand it to handlers, but the service
// needs it to see a client leave while it is not writing.
int find_socket(int own_port, int peer_port) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        sockaddr_in own{};
        sockaddr_in peer{};
        socklen_t own_length = sizeof(own);
        socklen_t peer_length = sizeof(peer);
        if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&own), &own_length) == 0 &&
            own.sin_family == AF_INET && ntohs(own.sin_port) == own_port &&
            ::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
            ntohs(peer.sin_port) == peer_port) {
            found = int(fd);
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Whether the peer has closed its side: shown at once by POLLRDHUP, also
// over TLS, whatever bytes it sent before.
bool peer_gone(int socket) {
    if (socket < 0) return false;
    pollfd entry{socket, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct FakeService::StreamRun {
    EventStream stream;
    std::size_t index = 0;
    std::size_t next = 0;
    int socket = -1;
    bool ended = false;  // the service ended it (finish, cut, stall over, stopping)
};

EventStream& EventStream::add(std::string bytes) {
    const int delay = pause_ms_ >= 0 ? pause_ms_ : every_ms_;
    pause_ms_ = -1;
    steps.push_back({std::move(bytes), delay, std::exchange(hold_, false)});
    return *this;
}

EventStream& EventStream::event(const nlohmann::json& data) { return this->data(data.dump()); }

EventStream& EventStream::text(const std::string& piece) {
    return event(chunk({{"role", "assistant"}, {"content", piece}}));
}

EventStream& EventStream::thinking(const std::string& piece) {
    return event(chunk({{"role", "assistant"}, {"reasoning_content", piece}}));
}

EventStream& EventStream::finish(const std::string& reason) {
    nlohmann::json last = chunk({{"role", "assistant"}, {"content", ""}}, reason);
    last["usage"] = {{"prompt_tokens", 1200}, {"completion_tokens", 80}, {"total_tokens", 1280}};
    return event(last);
}

EventStream& EventStream::done() { return data("[DONE]"); }

EventStream& EventStream::error(const std::string& code, const std::string& message) {
    return event({{"error", {{"code", code}, {"message", message}}}});
}

EventStream& EventStream::comment(const std::string& text) {
    return add(": " + text + (crlf_ ? "\r\n" : "\n"));
}

EventStream& EventStream::data(const std::string& data) {
    const char* end = crlf_ ? "\r\n" : "\n";
    return add("data: " + data + end + end);
}

EventStream& EventStream::raw(const std::string& bytes) { return add(bytes); }

EventStream& EventStream::every_ms(int delay) {
    every_ms_ = delay;
    return *this;
}

EventStream& EventStream::pause_ms(int delay) {
    pause_ms_ = delay;
    return *this;
}

EventStream& EventStream::hold() {
    hold_ = true;
    return *this;
}

EventStream& EventStream::crlf(bool on) {
    crlf_ = on;
    return *this;
}

EventStream& EventStream::write_size(std::size_t bytes) {
    write_bytes = bytes;
    return *this;
}

EventStream& EventStream::then_cut() {
    end = StreamEnd::cut;
    return *this;
}

EventStream& EventStream::then_stall(int stall) {
    end = StreamEnd::stall;
    stall_ms = stall;
    return *this;
}

EventStream EventStream::answer(const std::vector<std::string>& pieces, int every) {
    EventStream events;
    events.every_ms(every);
    for (const std::string& piece : pieces) events.text(piece);
    return std::move(events.finish("stop").done());
}

Reply Reply::stream_of(EventStream events) {
    Reply reply;
    reply.content_type = "text/event-stream;charset=UTF-8";
    reply.streamed = true;
    reply.stream = std::move(events);
    return reply;
}

Reply Reply::streamed_answer(const std::vector<std::string>& pieces, int every_ms) {
    return stream_of(EventStream::answer(pieces, every_ms));
}

Reply Reply::answer(const std::string& text) {
    nlohmann::json body = {
        {"id", "fake-1"},
        {"model", "glm-4v"},
        {"choices",
         {{{"index", 0},
           {"finish_reason", "stop"},
           {"message", {{"role", "assistant"}, {"content", text}}}}}},
    };
    return raw(200, body.dump());
}

Reply Reply::answer_parts(const std::vector<std::string>& texts) {
    nlohmann::json parts = nlohmann::json::array();
    for (const std::string& text : texts) parts.push_back({{"type", "text"}, {"text", text}});
    nlohmann::json body = {
        {"id", "fake-1"},
        {"model", "glm-4v"},
        {"choices",
         {{{"index", 0},
           {"finish_reason", "stop"},
           {"message", {{"role", "assistant"}, {"content", parts}}}}}},
    };
    return raw(200, body.dump());
}

Reply Reply::no_choices() {
    return raw(200, nlohmann::json{{"id", "fake-1"}, {"choices", nlohmann::json::array()}}.dump());
}

Reply Reply::error(int status, const std::string& code, const std::string& message) {
    return raw(status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

Reply Reply::raw(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// httplib's pool, one job per accepted connection, which runs until the
// connection ends: counting the jobs counts the connections.
class FakeService::CountingQueue final : public httplib::TaskQueue {
public:
    explicit CountingQueue(FakeService& service)
        : service_(service), pool_(std::max<std::size_t>(8, std::thread::hardware_concurrency())) {}

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(service_.mutex_);
            ++service_.accepted_;
        }
        service_.changed_.notify_all();
        pool_.enqueue([this, job = std::move(job)] {
            job();
            {
                std::lock_guard lock(service_.mutex_);
                ++service_.ended_;
            }
            service_.changed_.notify_all();
        });
    }

    void shutdown() override { pool_.shutdown(); }

private:
    FakeService& service_;
    httplib::ThreadPool pool_;
};

FakeService::FakeService(std::optional<Tls> tls) : default_reply_(Reply::answer("fake answer")) {
    if (tls) {
        server_ =
            std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
        tls_ = true;
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        throw std::runtime_error("fake service: cannot set up the server (certificate?)");
    }
    // Streamed events go out as written, not held back for the previous
    // write's acknowledgement.
    server_->set_tcp_nodelay(true);
    // Large images come as multi-megabyte bodies.
    server_->set_payload_max_length(256u * 1024 * 1024);
    server_->new_task_queue = [this] { return new CountingQueue(*this); };

    const auto record_and_answer = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            request.headers[lower] = value;
        }
        Reply reply;
        const std::size_t index = handle(request, reply);
        sleep_unless_stopping(reply.delay_ms);
        res.status = reply.status;
        if (reply.streamed) {
            auto run = std::make_shared<StreamRun>();
            run->stream = std::move(reply.stream);
            run->socket = find_socket(port_, req.remote_port);
            {
                std::lock_guard lock(mutex_);
                run->index = streams_.size();
                streams_.push_back({index, 0, run->stream.steps.size(), false, false});
            }
            changed_.notify_all();
            res.set_chunked_content_provider(
                reply.content_type,
                [this, run](std::size_t, httplib::DataSink& sink) {
                    return write_stream_step(*run, sink);
                },
                [this, run](bool success) {
                    // Ended without the service's say: the client left.
                    if (!success && !run->ended) update_stream(*run, true, true);
                });
        } else if (reply.reset_mid_body) {
            const std::size_t half = reply.body.size() / 2;
            auto body = std::make_shared<std::string>(std::move(reply.body));
            res.set_content_provider(
                body->size(), reply.content_type,
                [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= half) return false;  // drops the connection
                    sink.write(body->data() + offset, half - offset);
                    return true;
                });
        } else {
            res.set_content(reply.body, reply.content_type.c_str());
        }
    };
    server_->Post(".*", record_and_answer);
    server_->Get(".*", record_and_answer);

    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake service: cannot bind a port on 127.0.0.1");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // The socket already listens (bind_to_any_port), so early clients queue.
    // But httplib's stop() does nothing until the loop has started, so a
    // service destroyed at once would leave its thread in accept() for ever.
    while (!server_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string FakeService::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/api/paas/v4";
}

QByteArray FakeService::config_json(const char* trigger_mode) const {
    return QByteArray::fromStdString(
        nlohmann::json{{"trigger_mode", trigger_mode}, {"base_url", base_url()}}.dump());
}

void FakeService::push(Reply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FakeService::set_default(Reply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
}

std::size_t FakeService::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::size_t FakeService::connections_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

bool FakeService::wait_for_connections(std::size_t accepted, std::size_t ended,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return accepted_ >= accepted && ended_ >= ended; });
}

void FakeService::set_idle_timeout(std::chrono::seconds timeout) {
    server_->set_keep_alive_timeout(timeout.count());
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeService::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::size_t FakeService::handle(const RecordedRequest& request, Reply& reply) {
    Responder responder;
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(request);
        if (responder_) {
            // Called below, outside the lock, so requests are answered side
            // by side.
            responder = responder_;
        } else if (queue_.empty()) {
            reply = default_reply_;
        } else {
            reply = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    changed_.notify_all();
    if (responder) {
        reply = responder(request);
    }
    return index;
}

bool FakeService::wait_while_connected(StreamRun& run, int delay_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
    std::unique_lock lock(mutex_);
    while (true) {
        if (stopping_) return false;
        if (peer_gone(run.socket)) return false;
        if (delay_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return true;
        changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return stopping_; });
    }
}

bool FakeService::wait_for_release(StreamRun& run) {
    std::unique_lock lock(mutex_);
    const std::size_t turn = holds_++;
    while (releases_ <= turn) {
        if (stopping_ || peer_gone(run.socket)) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

void FakeService::release() {
    {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    changed_.notify_all();
}

void FakeService::update_stream(const StreamRun& run, bool over, bool client_closed) {
    {
        std::lock_guard lock(mutex_);
        StreamProgress& progress = streams_[run.index];
        progress.steps_sent = run.next;
        progress.over = progress.over || over;
        progress.client_closed = progress.client_closed || client_closed;
    }
    changed_.notify_all();
}

bool FakeService::write_stream_step(StreamRun& run, httplib::DataSink& sink) {
    const auto client_left = [&] {
        run.ended = true;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        update_stream(run, true, !stopping);
        return false;
    };
    if (run.next < run.stream.steps.size()) {
        const StreamStep& step = run.stream.steps[run.next];
        if (!wait_while_connected(run, step.delay_ms)) return client_left();
        if (step.held && !wait_for_release(run)) return client_left();
        const std::size_t piece = run.stream.write_bytes > 0
                                      ? run.stream.write_bytes
                                      : std::max<std::size_t>(1, step.bytes.size());
        for (std::size_t at = 0; at < step.bytes.size(); at += piece) {
            if (!sink.write(step.bytes.data() + at, std::min(piece, step.bytes.size() - at))) {
                return client_left();
            }
        }
        ++run.next;
        update_stream(run, false, false);
        return true;
    }
    run.ended = true;
    switch (run.stream.end) {
        case StreamEnd::finish:
            // Marked first: a client may see the end before this thread runs on.
            update_stream(run, true, false);
            sink.done();
            return true;
        case StreamEnd::cut:
            update_stream(run, true, false);
            return false;
        case StreamEnd::stall:
            if (!wait_while_connected(run, run.stream.stall_ms > 0 ? run.stream.stall_ms : -1)) {
                return client_left();
            }
            update_stream(run, true, false);
            return false;
    }
    return false;
}

std::vector<StreamProgress> FakeService::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

bool FakeService::wait_for_steps_sent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] {
        return !streams_.empty() && (streams_.back().steps_sent >= count || streams_.back().over);
    });
    return !streams_.empty() && streams_.back().steps_sent >= count;
}

bool FakeService::wait_for_client_closed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return !streams_.empty() && streams_.back().client_closed; });
}

void FakeService::sleep_unless_stopping(int delay_ms) {
    if (delay_ms <= 0) return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
}

}  // namespace orvelle::test
