#pragma once

#include "fake_service/fake_service.h"

#include <QProcess>
#include <QTemporaryDir>

namespace orvelle::test {

// The fake service as a separate process, for tests that run the real
// program: point the program at base_url() through "config.json".
class FakeServiceProcess final {
public:
    FakeServiceProcess();
    ~FakeServiceProcess();
    FakeServiceProcess(const FakeServiceProcess&) = delete;
    FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

    int port() const { return port_; }
    std::string base_url() const;

    // A "config.json" content pointing the program at this service.
    QByteArray config_json(const char* trigger_mode = "auto") const;

    void push(const Reply& reply);
    void set_default(const Reply& reply);
    std::vector<RecordedRequest> requests() const;
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // As FakeService's: streamed replies and their progress.
    void release();
    std::vector<StreamProgress> streams() const;
    bool wait_for_steps_sent(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_client_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

}  // namespace orvelle::test
