// Answers that arrive as server-sent events, through a real HTTP exchange
// with the fake service: the sink follows them piece by piece, the returned
// text is the answer as it is to be shown, and a cancelled request stops at
// once without a word.
#include "fake_service/fake_service.h"
#include "vision/answer_sink.h"
#include "vision/vision_test_helpers.h"

#include <gtest/gtest.h>
#include <QImage>

#include <atomic>
#include <functional>
#include <thread>

namespace orvelle {
namespace {

using test::EventStream;
using test::FakeService;
using test::kSecretKey;
using test::Reply;
using test::settings_for;
using test::stdout_lines;
using namespace std::chrono_literals;

// Records what the client hands over; called on the requesting thread.
class RecordingSink final : public AnswerSink {
public:
    void on_thinking() override {
        ++thinking;
        order.push_back(QStringLiteral("<thinking>"));
    }
    void on_text(const QString& piece) override {
        pieces.push_back(piece);
        order.push_back(piece);
        if (after_piece) after_piece(*this);
    }
    bool cancelled() const override { return cancel.load(); }

    QString joined() const {
        QString all;
        for (const QString& piece : pieces) all += piece;
        return all;
    }

    std::vector<QString> pieces;
    std::vector<QString> order;
    int thinking = 0;
    std::atomic<bool> cancel{false};
    std::function<void(RecordingSink&)> after_piece;
};

QImage small_image() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    return image;
}

// Both requests, so each behaviour is seen through either road.
using Request = std::function<QString(const VisionClient&, AnswerSink*)>;
const std::vector<std::pair<const char*, Request>>& both_requests() {
    static const std::vector<std::pair<const char*, Request>> requests{
        {"image",
         [](const VisionClient& client, AnswerSink* sink) {
             return client.process_image_with_glm4v(small_image(), QStringLiteral("看图"), sink);
         }},
        {"follow-up",
         [](const VisionClient& client, AnswerSink* sink) {
             return client.get_ai_response(
                 {{QStringLiteral("system"), QStringLiteral("先前的回答")},
                  {QStringLiteral("user"), QStringLiteral("再说说？")}},
                 sink);
         }},
    };
    return requests;
}

TEST(StreamedAnswer, ReachesTheSinkPieceByPieceInOrderAndWholeAsTheResult) {
    const std::vector<std::string> pieces{"## 图片分析\n\n", "这是一张", "**桌面**", "截图。"};
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        FakeService service;
        EventStream events;
        for (const std::string& piece : pieces) events.text(piece);
        // The end is held back until the last piece has reached the sink, so
        // only a client that hands pieces over as they arrive gets it at all.
        service.push(Reply::stream_of(std::move(events.hold().finish().done())));
        const VisionClient client(kSecretKey, settings_for(service));
        RecordingSink sink;
        sink.after_piece = [&](RecordingSink& self) {
            if (self.pieces.size() == pieces.size()) service.release();
        };
        QString text;
        const QStringList lines = stdout_lines([&] { text = request(client, &sink); });

        EXPECT_EQ(text, QStringLiteral("## 图片分析\n\n这是一张**桌面**截图。"));
        ASSERT_EQ(sink.pieces.size(), pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(sink.pieces[i], QString::fromStdString(pieces[i]));
        }
        EXPECT_EQ(sink.thinking, 0);
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        ASSERT_EQ(service.streams().size(), 1u);
        EXPECT_FALSE(service.streams()[0].client_closed);
    }
}

TEST(StreamedAnswer, WithoutASinkGivesTheSameWholeAnswer) {
    FakeService service;
    service.set_default(Reply::streamed_answer({"第一段，", "第二段。"}));
    const VisionClient client(kSecretKey, settings_for(service));
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(request(client, nullptr), QStringLiteral("第一段，第二段。"));
    }
}

TEST(CancelledAnswer, StopsTheTransferWhileEventsFlowAndWritesNoLine) {
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        FakeService service;
        std::vector<std::string> many(400, "字");
        service.push(Reply::streamed_answer(many, 10));  // four seconds of answer
        const VisionClient client(kSecretKey, settings_for(service));
        RecordingSink sink;
        sink.after_piece = [](RecordingSink& self) {
            if (self.pieces.size() == 3) self.cancel = true;
        };
        QStringList lines = stdout_lines([&] { request(client, &sink); });

        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        EXPECT_EQ(sink.pieces.size(), 3u) << "no piece after the cancel";
        EXPECT_TRUE(service.wait_for_client_closed());
        const auto progress = service.streams().back();
        EXPECT_LT(progress.steps_sent, progress.steps_total);
    }
}

TEST(CancelledAnswer, StopsTheTransferWhileNothingArrives) {
    for (const auto& [kind, request] : both_requests()) {
        SCOPED_TRACE(kind);
        FakeService service;
        // One piece, then a minute of silence before the rest.
        service.push(Reply::stream_of(
            std::move(EventStream().text("开头").pause_ms(60'000).text("结尾").finish().done())));
        const VisionClient client(kSecretKey, settings_for(service));
        RecordingSink sink;
        std::thread canceller([&] {
            service.wait_for_steps_sent(1);
            std::this_thread::sleep_for(100ms);  // the client is waiting now
            sink.cancel = true;
        });
        QStringList lines = stdout_lines([&] { request(client, &sink); });
        canceller.join();

        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        EXPECT_EQ(sink.joined(), QStringLiteral("开头"));
        EXPECT_TRUE(service.wait_for_client_closed());
        EXPECT_EQ(service.streams().back().steps_sent, 1u) << "the pause was not waited out";
    }
}

TEST(CancelledAnswer, BeforeTheAnswerStartsSendsNothingFurther) {
    FakeService service;
    service.push(Reply::streamed_answer({"不该出现"}).after_ms(60'000));
    const VisionClient client(kSecretKey, settings_for(service));
    RecordingSink sink;
    std::thread canceller([&] {
        service.wait_for_requests(1);
        sink.cancel = true;
    });
    QStringList lines = stdout_lines([&] {
        client.get_ai_response({{QStringLiteral("user"), QStringLiteral("在吗？")}}, &sink);
    });
    canceller.join();
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_TRUE(sink.pieces.empty());
}

}  // namespace
}  // namespace orvelle
