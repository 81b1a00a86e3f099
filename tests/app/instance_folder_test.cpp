// The folder of the running program's lock and socket lies apart from the
// per-user data folder (key, settings, prompts), with the standard locations
// of the system it runs on. On macOS the runtime and the data location are
// both ~/Library/Application Support, and "orvelle" and "Orvelle" name one
// folder on its case-insensitive disks. Needs no display, so the macOS build
// runs it too.
#include "app/single_instance.h"
#include "platform/installed_resources.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

namespace orvelle {
namespace {

// `inner` is `outer` or lies inside it, letter case aside.
bool within(const QString& inner, const QString& outer) {
    const QString a = QFileInfo(inner).absoluteFilePath().toCaseFolded();
    const QString b = QFileInfo(outer).absoluteFilePath().toCaseFolded();
    return a == b || a.startsWith(b + u'/');
}

TEST(InstanceFolder, LiesApartFromTheDataFolder) {
    int argc = 1;
    char name[] = "instance_folder_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvelle"));

    QTemporaryDir resources;
    ASSERT_TRUE(resources.isValid());
    QString error;
    const auto address = instance_address(resources.path(), QStringLiteral("x11::0"), &error);
    ASSERT_TRUE(address.has_value()) << error.toStdString();
    const QString instance_folder = QFileInfo(address->lock_path).absolutePath();
    const QString data_folder = per_user_data_dir();

    EXPECT_FALSE(within(instance_folder, data_folder) || within(data_folder, instance_folder))
        << "instance files in " << instance_folder.toStdString() << ", data in "
        << data_folder.toStdString();
    EXPECT_EQ(QFileInfo(address->socket_path).absolutePath(), instance_folder);
}

}  // namespace
}  // namespace orvelle
