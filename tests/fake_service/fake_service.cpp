#include "fake_service/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace orvelle::test {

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

void to_json(nlohmann::json& j, const Reply& reply) {
    j = {{"status", reply.status},
         {"body", reply.body},
         {"content_type", reply.content_type},
         {"delay_ms", reply.delay_ms},
         {"reset_mid_body", reply.reset_mid_body}};
}

void from_json(const nlohmann::json& j, Reply& reply) {
    reply.status = j.value("status", 200);
    reply.body = j.value("body", std::string());
    reply.content_type = j.value("content_type", std::string("application/json"));
    reply.delay_ms = j.value("delay_ms", 0);
    reply.reset_mid_body = j.value("reset_mid_body", false);
}

void to_json(nlohmann::json& j, const RecordedRequest& request) {
    j = {{"method", request.method},
         {"path", request.path},
         {"headers", request.headers},
         {"body", request.body}};
}

void from_json(const nlohmann::json& j, RecordedRequest& request) {
    request.method = j.at("method").get<std::string>();
    request.path = j.at("path").get<std::string>();
    request.headers = j.at("headers").get<std::map<std::string, std::string>>();
    request.body = j.at("body").get<std::string>();
}

FakeService::FakeService(std::optional<Tls> tls, bool control)
    : default_reply_(Reply::answer("fake answer")) {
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
    // Large images come as multi-megabyte bodies.
    server_->set_payload_max_length(256u * 1024 * 1024);

    if (control) {
        server_->Post("/__control/replies",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          for (const auto& item : nlohmann::json::parse(req.body))
                              push(item.get<Reply>());
                          res.set_content("{}", "application/json");
                      });
        server_->Post("/__control/default",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          set_default(nlohmann::json::parse(req.body).get<Reply>());
                          res.set_content("{}", "application/json");
                      });
        server_->Get("/__control/requests",
                     [this](const httplib::Request&, httplib::Response& res) {
                         res.set_content(nlohmann::json(requests()).dump(), "application/json");
                     });
    }

    const auto record_and_answer = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            request.headers[lower] = value;
        }
        Reply reply;
        handle(request, reply);
        sleep_unless_stopping(reply.delay_ms);
        res.status = reply.status;
        if (reply.reset_mid_body) {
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
    server_->Post(R"(/(?!__control/).*)", record_and_answer);
    server_->Get(R"(/(?!__control/).*)", record_and_answer);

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

void FakeService::push(Reply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FakeService::set_default(Reply reply) {
    std::lock_guard lock(mutex_);
    default_reply_ = std::move(reply);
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

void FakeService::handle(const RecordedRequest& request, Reply& reply) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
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
}

void FakeService::sleep_unless_stopping(int delay_ms) {
    if (delay_ms <= 0) return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return stopping_; });
}

}  // namespace orvelle::test
