// The API key in a real secret store: GNOME Keyring's Secret Service on a
// private session bus, unlocked with a test password; and the same calls on
// a bus where no secret store answers, where the key goes to key.json.
// The two cases run as two test programs' runs (see CMakeLists.txt): the
// D-Bus library keeps its first session bus for the whole process.
#include "storage/key_store.h"
#include "storage/resource_files.h"
#include "support/captured_output.h"
#include "support/session_bus.h"
#include "support/temp_resource_folder.h"

#include <gtest/gtest.h>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <memory>

namespace orvelle {
namespace {

using namespace test;

const QByteArray kStoreKey = "sk-store-0123456789abcdef";
const QByteArray kFileKey = "sk-file-fedcba9876543210";

// Every file under `folder` whose bytes hold `key`, by path relative to it.
QStringList files_holding(const QString& folder, const QByteArray& key) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(key)) {
            found << QDir(folder).relativeFilePath(file.fileName());
        }
    }
    return found;
}

unsigned mode_of(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// One bus for the whole program, set before the first query.
class Bus {
public:
    static void start(bool with_keyring) {
        bus_ = std::make_unique<SessionBus>();
        if (with_keyring) keyring_ = std::make_unique<TestKeyring>(bus_->address());
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().toUtf8());
    }
    static void stop() {
        keyring_.reset();
        bus_.reset();
    }

private:
    static inline std::unique_ptr<SessionBus> bus_;
    static inline std::unique_ptr<TestKeyring> keyring_;
};

class SecretStore : public testing::Test {
protected:
    static void SetUpTestSuite() { Bus::start(/*with_keyring=*/true); }
    static void TearDownTestSuite() { Bus::stop(); }
    TempResourceFolder folder_;
};

TEST_F(SecretStore, KeepsTheKeyAndWinsOverKeyJson) {
    // A key file from before the store: saving to the store removes it, so
    // no old key stays in the clear.
    folder_.add_key(kFileKey);
    std::string output = captured_stdout([&] {
        const KeySaved saved = save_key(QString::fromLatin1("  " + kStoreKey + "\n"));
        EXPECT_TRUE(saved.ok) << saved.message.toStdString();
        EXPECT_EQ(saved.place, KeyPlace::secret_store) << saved.message.toStdString();
        EXPECT_FALSE(saved.message.contains(QString::fromLatin1(kStoreKey)));
    });
    EXPECT_FALSE(folder_.exists(QStringLiteral("resources/key.json")));
    output += captured_stdout([&] { EXPECT_EQ(load_key(), kStoreKey.toStdString()); });

    // A key.json written later by hand keeps working on its own, but the
    // store's key comes first.
    folder_.add_key(kFileKey);
    output += captured_stdout([&] { EXPECT_EQ(load_key(), kStoreKey.toStdString()); });

    // Removing removes both.
    output += captured_stdout([&] {
        QString message;
        EXPECT_TRUE(remove_key(&message)) << message.toStdString();
        EXPECT_EQ(load_key(), std::nullopt);
    });
    EXPECT_FALSE(folder_.exists(QStringLiteral("resources/key.json")));
    EXPECT_FALSE(output.find(kStoreKey.toStdString()) != std::string::npos) << output;
    EXPECT_FALSE(output.find(kFileKey.toStdString()) != std::string::npos) << output;
    EXPECT_TRUE(files_holding(folder_.path(), kStoreKey).isEmpty());
}

// Each resource folder has its own entry, as it has its own key.json.
TEST_F(SecretStore, KeepsOneKeyPerResourceFolder) {
    captured_stdout([&] { ASSERT_TRUE(save_key(QString::fromLatin1(kStoreKey)).ok); });
    {
        TempResourceFolder other;
        captured_stdout([&] { EXPECT_EQ(load_key(), std::nullopt); });
        other.add_key(kFileKey);
        captured_stdout([&] { EXPECT_EQ(load_key(), kFileKey.toStdString()); });
    }
    captured_stdout([&] {
        EXPECT_EQ(load_key(), kStoreKey.toStdString());
        EXPECT_TRUE(remove_key(nullptr));
    });
}

// A key that could break a request header is refused before it is stored.
TEST_F(SecretStore, RefusesAKeyThatCannotBeSent) {
    for (const QString& key :
         {QString(), QStringLiteral("  \n"), QStringLiteral("ab\ncd"), QString(4097, u'k')}) {
        const std::string output = captured_stdout([&] {
            const KeySaved saved = save_key(key);
            EXPECT_FALSE(saved.ok) << key.size();
        });
        EXPECT_EQ(output.find("ab\ncd"), std::string::npos);
        captured_stdout([&] { EXPECT_EQ(load_key(), std::nullopt) << key.size(); });
    }
}

class NoSecretStore : public testing::Test {
protected:
    static void SetUpTestSuite() { Bus::start(/*with_keyring=*/false); }
    static void TearDownTestSuite() { Bus::stop(); }
    TempResourceFolder folder_;
};

TEST_F(NoSecretStore, PutsTheKeyInKeyJsonForTheUserAlone) {
    const QString path = folder_.file_path(QStringLiteral("resources/key.json"));
    // Over an older file readable by others: the new one is not.
    folder_.add_key(kFileKey);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadOther | QFileDevice::ReadGroup);
    KeySaved saved;
    std::string output = captured_stdout([&] { saved = save_key(QString::fromLatin1(kStoreKey)); });
    ASSERT_TRUE(saved.ok) << saved.message.toStdString();
    EXPECT_EQ(saved.place, KeyPlace::key_file);
    // The window tells the user where it went.
    EXPECT_TRUE(saved.message.contains(path)) << saved.message.toStdString();
    EXPECT_FALSE(saved.message.contains(QString::fromLatin1(kStoreKey)));
    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(folder_.read(QStringLiteral("resources/key.json")),
              "{\"api_key\": \"" + kStoreKey + "\"}");
    // No temporary file left beside it, no copy anywhere else.
    EXPECT_EQ(files_holding(folder_.path(), kStoreKey), QStringList{"resources/key.json"});
    EXPECT_EQ(
        QDir(folder_.file_path(QStringLiteral("resources"))).entryList(QDir::Files | QDir::Hidden),
        QStringList{"key.json"});

    std::optional<std::string> loaded;
    output += captured_stdout([&] { loaded = load_key(); });
    EXPECT_EQ(loaded, kStoreKey.toStdString());
    QString message;
    bool removed = false;
    output += captured_stdout([&] { removed = remove_key(&message); });
    EXPECT_TRUE(removed) << message.toStdString();
    EXPECT_FALSE(folder_.exists(QStringLiteral("resources/key.json")));
    EXPECT_EQ(output.find(kStoreKey.toStdString()), std::string::npos) << output;
    EXPECT_NE(output.find("API key saved to " + path.toStdString()), std::string::npos) << output;
}

}  // namespace
}  // namespace orvelle
