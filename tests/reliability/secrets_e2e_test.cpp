// A recognisable key through the whole program: it may travel only in the
// Authorization header of requests to the service, never into a line the
// program writes, a file it writes, or any other part of a request.
#include "fake_service/fake_service.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QDirIterator>
#include <QFile>

namespace orvelle {
namespace {

using namespace test;

constexpr const char* kCanaryKey = "sk-ORVELLE-CANARY-7f3a9c51d2e84b06";

TEST(Secrets, TheKeyTravelsOnlyInTheAuthorizationHeader) {
    TempResourceFolder folder;
    folder.add_icon();
    folder.add_key(kCanaryKey);
    FakeService service;
    // The service rejects the key and quotes it in its error message: the
    // failure most likely to tempt a program into showing or logging it.
    service.push(Reply::error(401, "1000", std::string("invalid key ") + kCanaryKey));
    folder.write(QStringLiteral("config.json"), service.config_json("auto"));
    put_text_on_clipboard(QStringLiteral("start without an image"));

    OrvelleProcess app(folder.path());
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")));
    put_png_on_clipboard(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png"));
    const QString prompt_window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
    ASSERT_FALSE(prompt_window.isEmpty()) << app.transcript().toStdString();
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), prompt_window});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_FALSE(wait_for_window_titled(QStringLiteral("AI图片识别结果")).isEmpty())
        << app.transcript().toStdString();
    ASSERT_TRUE(service.wait_for_requests(1));
    app.terminate();
    ASSERT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();

    const QString key = QString::fromLatin1(kCanaryKey);
    EXPECT_FALSE(app.transcript().contains(key)) << app.transcript().toStdString();

    QDirIterator files(folder.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.endsWith(QLatin1String("resources/key.json"))) continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(kCanaryKey))
            << "key written to " << path.toStdString();
    }

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + kCanaryKey);
        for (const auto& [name, value] : request.headers) {
            if (name != "authorization") {
                EXPECT_EQ(value.find(kCanaryKey), std::string::npos) << name;
            }
        }
        EXPECT_EQ(request.path.find(kCanaryKey), std::string::npos);
        EXPECT_EQ(request.body.find(kCanaryKey), std::string::npos);
    }
}

}  // namespace
}  // namespace orvelle
