/*
 * Creates a temporary directory and makes it the process's working directory for as long as the
 * object lives, then restores the earlier directory on destruction. Each file helper resolves its
 * relative name against that directory through file_path, so write, read and exists agree on where
 * a file is; add_icon and add_key fill the folder through write.
 */
#include "support/temp_resource_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace orvelle::test {

// The old working directory is captured in the initializer list, before setCurrent changes it, so
// the destructor can return to it.
TempResourceFolder::TempResourceFolder() : previous_cwd_(QDir::currentPath()) {
    if (!dir_.isValid() || !QDir::setCurrent(dir_.path())) {
        throw std::runtime_error("cannot create a temporary resource folder");
    }
}

TempResourceFolder::~TempResourceFolder() { QDir::setCurrent(previous_cwd_); }

QString TempResourceFolder::file_path(const QString& relative) const {
    return QDir(dir_.path()).absoluteFilePath(relative);
}

void TempResourceFolder::write(const QString& relative, const QByteArray& content) const {
    const QString path = file_path(relative);
    // mkpath creates missing parent folders, so "resources/key.json" can be written into an empty
    // folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

QByteArray TempResourceFolder::read(const QString& relative) const {
    QFile file(file_path(relative));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

bool TempResourceFolder::exists(const QString& relative) const {
    return QFileInfo::exists(file_path(relative));
}

void TempResourceFolder::add_icon() const {
    QFile icon(QStringLiteral(ORVELLE_SOURCE_DIR "/resources/11.png"));
    if (!icon.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("the repository's resources/11.png is missing");
    }
    write(QStringLiteral("11.png"), icon.readAll());
}

void TempResourceFolder::add_key(const QByteArray& key) const {
    write(QStringLiteral("resources/key.json"), "{\"api_key\": \"" + key + "\"}");
}

}  // namespace orvelle::test
