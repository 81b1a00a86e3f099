// The settings file and the prompt list survive the program being killed at
// any moment while it saves them, and a write that cannot complete: each file
// is always the old content or the new one, never empty, never half.
#include "storage/prompt_file.h"
#include "storage/resource_files.h"
#include "support/captured_output.h"
#include "support/orvelle_process.h"
#include "support/temp_resource_folder.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QProcess>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <random>

namespace orvelle {
namespace {

using namespace test;

QByteArray prompt_bytes(const QStringList& prompts) {
    QByteArray bytes;
    for (const QString& prompt : prompts) bytes += prompt.toUtf8() + '\n';
    return bytes;
}

TEST(CrashSafeFiles, KilledWhileSavingLeavesTheOldOrTheNewContent) {
    TempResourceFolder folder;
    const QByteArray config_auto = R"({"keep": 1, "trigger_mode": "auto"})";
    const QByteArray config_hotkey = R"({"keep": 1, "trigger_mode": "hotkey"})";
    QStringList longer = default_prompts();
    longer.append(QStringLiteral("你现在是一个翻译专家，请把图中的文字译成英文。"));
    const QByteArray prompts_short = prompt_bytes(default_prompts());
    const QByteArray prompts_long = prompt_bytes(longer);
    folder.write(QStringLiteral("config.json"), config_auto);
    folder.write(QStringLiteral("prompts.txt"), prompts_short);

    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> moment_us(0, 20000);
    constexpr int kKills = 300;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE(kill);
        QProcess saver;
        saver.setWorkingDirectory(folder.path());
        saver.setStandardErrorFile(QProcess::nullDevice());
        saver.start(QStringLiteral(ORVELLE_SAVE_LOOP_BINARY), {});
        ASSERT_TRUE(saver.waitForStarted(10000));
        ASSERT_TRUE(wait_until([&] { return saver.canReadLine(); }, 20s)) << "never started saving";
        QThread::usleep(static_cast<unsigned long>(moment_us(random)));
        ::kill(static_cast<pid_t>(saver.processId()), SIGKILL);
        ASSERT_TRUE(saver.waitForFinished(10000));

        const QByteArray config = folder.read(QStringLiteral("config.json"));
        ASSERT_TRUE(config == config_auto || config == config_hotkey) << config.toStdString();
        const QByteArray prompts = folder.read(QStringLiteral("prompts.txt"));
        ASSERT_TRUE(prompts == prompts_short || prompts == prompts_long) << prompts.toStdString();
    }
}

// A write that fails part way (here a file-size limit; a full disk fails the
// same write) keeps the old file and says why in one line.
class SizeLimit {
public:
    explicit SizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Past the limit the write fails with EFBIG instead of the process
        // being killed by SIGXFSZ.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~SizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    SizeLimit(const SizeLimit&) = delete;
    SizeLimit& operator=(const SizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

TEST(CrashSafeFiles, AWriteThatFailsKeepsTheOldFileAndSaysWhy) {
    TempResourceFolder folder;
    const QByteArray old_config = R"({"trigger_mode": "auto"})";
    const QByteArray old_prompts = "甲\n乙\n";
    folder.write(QStringLiteral("config.json"), old_config);
    folder.write(QStringLiteral("prompts.txt"), old_prompts);

    bool mode_saved = true;
    bool prompts_saved = true;
    const QStringList lines = stdout_lines([&] {
        const SizeLimit limit(8);
        mode_saved = save_trigger_mode(QStringLiteral("hotkey"));
        prompts_saved = save_prompts(default_prompts());
    });

    EXPECT_FALSE(mode_saved);
    EXPECT_FALSE(prompts_saved);
    EXPECT_EQ(folder.read(QStringLiteral("config.json")), old_config);
    EXPECT_EQ(folder.read(QStringLiteral("prompts.txt")), old_prompts);
    ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Could not save trigger mode to config.json: ")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Could not save prompts.txt: ")))
        << lines[1].toStdString();
    const QStringList left = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, (QStringList{QStringLiteral("config.json"), QStringLiteral("prompts.txt")}));
}

}  // namespace
}  // namespace orvelle
