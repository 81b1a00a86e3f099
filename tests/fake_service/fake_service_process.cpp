#include "fake_service/fake_service_process.h"

#include <httplib.h>

#include <QFile>
#include <QThread>

#include <csignal>
#include <stdexcept>

namespace orvelle::test {
namespace {

// A 10-second read timeout makes a hung service fail the control call with an exception instead of
// hanging the test.
httplib::Client control_client(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    return client;
}

}  // namespace

FakeServiceProcess::FakeServiceProcess() {
    // `dir_` is declared before `process_`, so the directory already exists when this path is
    // built.
    const QString port_file = dir_.filePath(QStringLiteral("port"));
    process_.setProgram(QStringLiteral(ORVELLE_FAKE_SERVICE_BINARY));
    process_.setArguments({QStringLiteral("--port-file"), port_file});
    // The child's stderr goes straight to the test's stderr, so its usage and startup messages
    // stay visible.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000)) {
        throw std::runtime_error("cannot start the fake service");
    }
    // Up to 1000 tries 10 ms apart, about 10 s. The child writes the number under another name and
    // renames it, so once the file opens it holds the whole port.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
        QFile file(port_file);
        if (file.open(QIODevice::ReadOnly)) {
            port_ = file.readAll().trimmed().toInt();
        } else {
            QThread::msleep(10);
        }
    }
    if (port_ == 0) {
        throw std::runtime_error("the fake service did not report its port");
    }
}

// SIGTERM ends the child's `sigwait` and it exits; if it has not finished within 5 s it is killed
// outright.
FakeServiceProcess::~FakeServiceProcess() {
    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

std::string FakeServiceProcess::base_url() const {
    // Tests append "/chat/completions" to this prefix, which is the path the service answers.
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/paas/v4";
}

QByteArray FakeServiceProcess::config_json(const char* trigger_mode) const {
    return QByteArray::fromStdString(
        nlohmann::json{{"trigger_mode", trigger_mode}, {"base_url", base_url()}}.dump());
}

void FakeServiceProcess::push(const Reply& reply) {
    auto client = control_client(port_);
    // The endpoint takes a list of replies, so one reply is wrapped in a one-element array; queued
    // replies are answered in order before the default.
    const auto result = client.Post("/__control/replies", nlohmann::json::array({reply}).dump(),
                                    "application/json");
    if (!result || result->status != 200) throw std::runtime_error("fake service: push failed");
}

void FakeServiceProcess::set_default(const Reply& reply) {
    auto client = control_client(port_);
    const auto result =
        client.Post("/__control/default", nlohmann::json(reply).dump(), "application/json");
    if (!result || result->status != 200) throw std::runtime_error("fake service: default failed");
}

std::vector<RecordedRequest> FakeServiceProcess::requests() const {
    auto client = control_client(port_);
    const auto result = client.Get("/__control/requests");
    if (!result || result->status != 200) throw std::runtime_error("fake service: requests failed");
    return nlohmann::json::parse(result->body).get<std::vector<RecordedRequest>>();
}

bool FakeServiceProcess::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each round fetches every recorded request; a failing fetch throws instead of returning
    // false.
    while (requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QThread::msleep(20);
    }
    return true;
}

}  // namespace orvelle::test

namespace orvelle::test {
namespace {

// Asks `check` every 10 ms until it holds or the time is up.
template <typename Check>
bool poll_until(std::chrono::milliseconds timeout, Check check) {
    // The check runs at least once, so a zero timeout still gives one answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QThread::msleep(10);
    }
    return true;
}

}  // namespace

void FakeServiceProcess::release() {
    auto client = control_client(port_);
    // Lets a stream that is held at a hold step go on with its remaining steps.
    const auto result = client.Post("/__control/release", "{}", "application/json");
    if (!result || result->status != 200) throw std::runtime_error("fake service: release failed");
}

std::vector<StreamProgress> FakeServiceProcess::streams() const {
    auto client = control_client(port_);
    const auto result = client.Get("/__control/streams");
    if (!result || result->status != 200) throw std::runtime_error("fake service: streams failed");
    return nlohmann::json::parse(result->body).get<std::vector<StreamProgress>>();
}

bool FakeServiceProcess::wait_for_steps_sent(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
    return poll_until(timeout, [&] {
        const auto all = streams();
        // Only the newest stream counts; while none has started, waiting goes on.
        return !all.empty() && all.back().steps_sent >= count;
    });
}

bool FakeServiceProcess::wait_for_client_closed(std::chrono::milliseconds timeout) const {
    return poll_until(timeout, [&] {
        const auto all = streams();
        return !all.empty() && all.back().client_closed;
    });
}

}  // namespace orvelle::test
