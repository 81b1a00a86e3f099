#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace orvelle::test {

// A real, empty resource folder in a temporary place. While it lives it is
// the working directory, so the program's resource_path() points into it.
class TempResourceFolder final {
public:
    TempResourceFolder();
    ~TempResourceFolder();
    TempResourceFolder(const TempResourceFolder&) = delete;
    TempResourceFolder& operator=(const TempResourceFolder&) = delete;

    QString path() const { return dir_.path(); }
    QString file_path(const QString& relative) const;

    // Writes a file (creating folders); reads one back (empty when missing).
    void write(const QString& relative, const QByteArray& content) const;
    QByteArray read(const QString& relative) const;
    bool exists(const QString& relative) const;

    // Puts the repository's icon and a key file in place, as a user's folder has.
    void add_icon() const;
    void add_key(const QByteArray& key = "test-key") const;

private:
    QTemporaryDir dir_;
    QString previous_cwd_;
};

}  // namespace orvelle::test
