// The real program against a service on the user's own machine (the fake
// service on loopback): it starts without a key and without the error box,
// its requests carry no Authorization header, and a key set later with
// `orvelle --set-key` reaches its very next request, without a restart.
#include "fake_service/fake_service.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"
#include "support/x11_tools.h"

#include <gtest/gtest.h>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

namespace orvelle {
namespace {

using namespace test;

const QByteArray kKey = "sk-set-by-script-0123456789";

// Copies `png` and presses Enter in the prompt window it opens: one request.
void analyse(const QString& png) {
    put_png_on_clipboard(png);
    const QString window = wait_for_window_titled(QStringLiteral("请选择分析类型"));
    ASSERT_FALSE(window.isEmpty());
    xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
}

TEST(SetKey, ALocalServiceNeedsNoKeyAndAKeySetLaterReachesTheNextRequest) {
    FakeService service;
    TempResourceFolder folder;
    folder.add_icon();
    folder.write(QStringLiteral("config.json"), service.config_json("auto"));
    // No secret store on this machine: the key goes to key.json.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    OrvelleProcess app(folder.path(), {}, environment);
    ASSERT_TRUE(app.wait_for_line(QStringLiteral("Starting key listener")))
        << app.transcript().toStdString();
    // No "API Key 未设置" box, no settings window of its own accord.
    EXPECT_TRUE(find_windows(QStringLiteral("错误")).isEmpty());
    EXPECT_TRUE(find_windows(QStringLiteral("Orvelle 设置")).isEmpty());

    analyse(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1080-a.png"));
    ASSERT_TRUE(service.wait_for_requests(1)) << app.transcript().toStdString();
    EXPECT_FALSE(service.requests()[0].headers.contains("authorization"));

    QProcess set_key;
    set_key.setProcessEnvironment(environment);
    set_key.setWorkingDirectory(folder.path());
    set_key.start(QStringLiteral(ORVELLE_BINARY), {QStringLiteral("--set-key")});
    ASSERT_TRUE(set_key.waitForStarted());
    set_key.write(kKey + "\n");
    set_key.closeWriteChannel();
    ASSERT_TRUE(set_key.waitForFinished(20000));
    const QByteArray said = set_key.readAllStandardOutput() + set_key.readAllStandardError();
    EXPECT_EQ(set_key.exitCode(), 0) << said.toStdString();
    EXPECT_TRUE(said.contains("next request")) << said.toStdString();
    EXPECT_FALSE(said.contains(kKey)) << said.toStdString();

    const QString key_file = folder.file_path(QStringLiteral("resources/key.json"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(key_file).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    analyse(QStringLiteral(ORVELLE_SCREENS_DIR "/screen-1440-a.png"));
    ASSERT_TRUE(service.wait_for_requests(2)) << app.transcript().toStdString();
    EXPECT_EQ(service.requests()[1].headers["authorization"], "Bearer " + kKey.toStdString());

    app.terminate();
    EXPECT_EQ(app.wait_for_exit(), 0) << app.transcript().toStdString();
    // The key is in key.json alone: not in the program's output, not in any
    // other file of the resource folder.
    EXPECT_FALSE(app.transcript().contains(QString::fromLatin1(kKey)));
    QDirIterator it(folder.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().contains(kKey), path == key_file) << path.toStdString();
    }
}

}  // namespace
}  // namespace orvelle
