#pragma once

// Files and folders where the toolkit offers no equivalent: the same POSIX
// calls on every platform the program is built for.
#include <QString>

#include <optional>

class QFileDevice;

namespace orvelle {

// The id of the user the process runs as.
unsigned current_user_id();

// Creates `path` with mode 0700 unless it exists, and makes sure it is a
// folder owned by this user; otherwise says why in `error`.
bool make_private_folder(const QString& path, QString* error);

// Writes what `file` holds to the disk, past every cache.
bool sync_to_disk(QFileDevice& file);

// Puts `from` in place of `to` in one step, replacing a file already there.
bool replace_file(const QString& from, const QString& to);

// An advisory lock on a whole file, held until the object goes. The kernel
// drops it when the process ends in any way, SIGKILL included, so a crash
// never leaves a lock that blocks the next start.
class FileLock final {
public:
    enum class Result { claimed, held_elsewhere, failed };

    explicit FileLock(QString path) : path_(std::move(path)) {}
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    Result claim(QString* error);

    // The process holding the lock at `path`, without taking it; nothing when
    // the lock is free or cannot be looked at.
    static std::optional<qint64> holder(const QString& path);

private:
    QString path_;
    int fd_ = -1;
};

}  // namespace orvelle
