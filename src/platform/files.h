#pragma once

// Where Qt offers no equivalent: POSIX calls, alike on every platform built.
#include <QString>

#include <optional>

class QFileDevice;

namespace orvelle {

unsigned current_user_id();

// An existing `path` must be a folder owned by this user.
bool make_private_folder(const QString& path, QString* error);

bool sync_to_disk(QFileDevice& file);

bool replace_file(const QString& from, const QString& to);

// The kernel drops it when the process ends in any way, SIGKILL included, so
// a crash never leaves a lock that blocks the next start.
class FileLock final {
public:
    enum class Result { claimed, held_elsewhere, failed };

    explicit FileLock(QString path) : path_(std::move(path)) {}
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    Result claim(QString* error);

    // Without taking it; nothing when free or unknown.
    static std::optional<qint64> holder(const QString& path);

private:
    QString path_;
    int fd_ = -1;
};

}  // namespace orvelle
