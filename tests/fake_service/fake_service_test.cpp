// The stand-in service must itself be right, or every test built on it
// proves nothing: replies in order, recording, streams and their progress.
#include "fake_service/fake_service.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <functional>

namespace orvelle::test {
namespace {

// The queued 429 answers only the first POST; the second falls through to the default 200 "fake
// answer".
TEST(FakeService, AnswersQueuedRepliesInOrderThenTheDefaultAndRecordsRequests) {
    FakeService service;
    service.push(Reply::error(429, "1113"));
    httplib::Client client("127.0.0.1", service.port());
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

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/paas/v4/chat/completions");
    // The header was sent as "Authorization" and is looked up lowercased, so recorded header names
    // are folded to lower case.
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer k");
    EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

TEST(FakeService, ResetMidBodyCutsTheAnswerShort) {
    FakeService service;
    Reply reply = Reply::answer(std::string(10000, 'x'));
    reply.reset_mid_body = true;
    service.push(reply);
    httplib::Client client("127.0.0.1", service.port());
    auto result = client.Post("/api/paas/v4/chat/completions", "{}", "application/json");
    // The test passes whether the cut shows up as a failed request or as a body shorter than the
    // 10000 bytes.
    EXPECT_FALSE(result && result->body.size() == reply.body.size());
}

// A raw reader of the chunked body: what the service wrote, as it wrote it.
struct StreamedBody {
    std::string bytes;
    bool complete = false;
};

// `content_receiver` gets the raw chunks as they arrive, so `on_bytes` sees the whole body so far
// after each one. `complete` is true only if the request finished with status 200.
StreamedBody read_stream(int port, const std::function<void(const std::string&)>& on_bytes = {}) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    StreamedBody body;
    httplib::Request request;
    request.method = "POST";
    request.path = "/api/paas/v4/chat/completions";
    request.body = "{\"stream\":true}";
    request.set_header("Content-Type", "application/json");
    request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t,
                                   std::uint64_t) {
        body.bytes.append(data, length);
        if (on_bytes) on_bytes(body.bytes);
        return true;
    };
    const auto result = client.send(request);
    body.complete = static_cast<bool>(result) && result->status == 200;
    return body;
}

TEST(FakeService, StreamsEventsStepByStep) {
    EventStream events;
    // Six steps in all (comment, thinking, two texts, finish, done), as `steps_total` checks
    // below; the hold sits before the finish step.
    events.every_ms(2).comment("ping").thinking("想").text("第一").crlf().text("第二");
    events.hold().finish("stop").done();
    const std::string text_event =
        R"(data: {"choices":[{"delta":{"content":"第一","role":"assistant"},"index":0}],)"
        R"("created":1760000000,"id":"fake-stream-1","model":"glm-4v"})";
    FakeService service;
    service.push(Reply::stream_of(events));
    bool released = false;
    StreamProgress when_four_steps_read;
    const StreamedBody body = read_stream(service.port(), [&](const std::string& so_far) {
        // Four steps read: the held fifth has certainly not gone out.
        if (!released && so_far.find("第二") != std::string::npos) {
            // The snapshot is taken inside the receiver, before `release`, so the stream cannot
            // have passed the hold; the check is at most four, not exactly four.
            when_four_steps_read = service.streams().back();
            released = true;
            service.release();
        }
    });
    EXPECT_TRUE(body.complete);
    EXPECT_LE(when_four_steps_read.steps_sent, 4u);
    EXPECT_FALSE(when_four_steps_read.over);
    // `rfind` from position 0 is a starts-with test: the ping comment must be the first bytes.
    EXPECT_EQ(body.bytes.rfind(": ping\n", 0), 0u);
    EXPECT_NE(body.bytes.find(text_event + "\n\n"), std::string::npos) << body.bytes;
    EXPECT_NE(body.bytes.find(R"("reasoning_content":"想")"), std::string::npos);
    EXPECT_NE(body.bytes.find(R"("content":"第二","role":"assistant"},"index":0}],)"),
              std::string::npos);
    EXPECT_NE(body.bytes.find(R"("finish_reason":"stop")"), std::string::npos);
    EXPECT_TRUE(body.bytes.ends_with("data: [DONE]\r\n\r\n")) << body.bytes;
    const auto progress = service.streams();
    ASSERT_EQ(progress.size(), 1u);
    // After the release all six steps went out, and the client stayed to the end.
    EXPECT_EQ(progress[0].steps_sent, 6u);
    EXPECT_EQ(progress[0].steps_total, 6u);
    EXPECT_TRUE(progress[0].over);
    EXPECT_FALSE(progress[0].client_closed);
}

TEST(FakeService, CutsAndStallsAndSeesTheClientLeave) {
    FakeService service;
    const int port = service.port();
    // Called only after a stream request has been made, so `streams()` is never empty here.
    const auto last_stream = [&] { return service.streams().back(); };

    service.push(Reply::stream_of(std::move(EventStream().text("一").then_cut())));
    // The cut leaves the text "一" in the bytes but the request does not count as complete, and the
    // service marks the stream over.
    const StreamedBody cut = read_stream(port);
    EXPECT_FALSE(cut.complete);
    EXPECT_NE(cut.bytes.find("一"), std::string::npos);
    EXPECT_TRUE(last_stream().over);
    EXPECT_FALSE(last_stream().client_closed);

    // Stalled for good: only the client leaving ends it, and the service
    // sees it leave although it writes nothing.
    service.push(Reply::stream_of(std::move(EventStream().text("二").then_stall())));
    {
        httplib::Client client("127.0.0.1", port);
        // 300000 µs, 0.3 s of silence before the client gives up.
        client.set_read_timeout(0, 300'000);  // gives up on the silence
        auto result = client.Post("/api/paas/v4/chat/completions", "{}", "application/json");
        EXPECT_FALSE(result);
    }
    EXPECT_TRUE(service.wait_for_client_closed());
    // Only the text step went out before the stall.
    EXPECT_EQ(last_stream().steps_sent, 1u);
    EXPECT_TRUE(last_stream().over);
}

}  // namespace
}  // namespace orvelle::test
