// The stand-in service must itself be right, or every test built on it
// proves nothing: replies in order, recording, the separate program.
#include "fake_service/fake_service.h"
#include "fake_service/fake_service_process.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace orvelle::test {
namespace {

TEST(FakeService, AnswersQueuedRepliesInOrderThenTheDefaultAndRecordsRequests) {
    for (const bool separate_process : {false, true}) {
        SCOPED_TRACE(separate_process ? "process" : "in-process");
        std::unique_ptr<FakeService> local;
        std::unique_ptr<FakeServiceProcess> remote;
        int port = 0;
        if (separate_process) {
            remote = std::make_unique<FakeServiceProcess>();
            remote->push(Reply::error(429, "1113"));
            port = remote->port();
        } else {
            local = std::make_unique<FakeService>();
            local->push(Reply::error(429, "1113"));
            port = local->port();
        }
        httplib::Client client("127.0.0.1", port);
        httplib::Headers headers{{"Authorization", "Bearer k"}};
        auto first =
            client.Post("/api/paas/v4/chat/completions", headers, "{\"a\":1}", "application/json");
        auto second = client.Post("/api/paas/v4/chat/completions", "{}", "application/json");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->status, 429);
        EXPECT_EQ(nlohmann::json::parse(first->body)["error"]["code"], "1113");
        EXPECT_EQ(second->status, 200);
        EXPECT_EQ(nlohmann::json::parse(second->body)["choices"][0]["message"]["content"],
                  "fake answer");

        const auto requests = separate_process ? remote->requests() : local->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
        EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
        EXPECT_EQ(requests[0].body, "{\"a\":1}");
    }
}

TEST(FakeService, ResetMidBodyCutsTheAnswerShort) {
    FakeService service;
    Reply reply = Reply::answer(std::string(10000, 'x'));
    reply.reset_mid_body = true;
    service.push(reply);
    httplib::Client client("127.0.0.1", service.port());
    auto result = client.Post("/api/paas/v4/chat/completions", "{}", "application/json");
    EXPECT_FALSE(result && result->body.size() == reply.body.size());
}

}  // namespace
}  // namespace orvelle::test
