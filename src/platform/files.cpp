/*
 * Thin POSIX wrappers for private folders, durable writes, renames and a single-instance lock.
 * FileLock opens or creates its file, then takes a non-blocking write lock on the whole file with
 * fcntl; the descriptor stays open for the object's life, since closing it gives the lock up.
 * holder() only queries that lock through a descriptor of its own and returns the holding process
 * id.
 */
#include "platform/files.h"

#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvelle {
namespace {

QString posix_error() { return QString::fromLocal8Bit(std::strerror(errno)); }

struct flock whole_file_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A length of 0 means up to the end of the file, however far it grows.
    lock.l_len = 0;
    return lock;
}

}  // namespace

unsigned current_user_id() { return ::getuid(); }

bool make_private_folder(const QString& path, QString* error) {
    // An existing path is accepted here, then checked below for type and owner.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, posix_error());
        return false;
    }
    const QFileInfo info(path);
    // Guards against a folder or link of another user already sitting at the path.
    if (!info.isDir() || info.ownerId() != ::getuid()) {
        *error = QStringLiteral("%1 is not a folder of this user").arg(path);
        return false;
    }
    return true;
}

bool sync_to_disk(QFileDevice& file) { return ::fsync(file.handle()) == 0; }

bool replace_file(const QString& from, const QString& to) {
    // rename() replaces an existing target in one step on the same filesystem.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileLock::Result FileLock::claim(QString* error) {
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(path_, posix_error());
        return Result::failed;
    }
    struct flock lock = whole_file_lock(F_WRLCK);
    // F_SETLK fails at once instead of waiting when another process holds the lock.
    if (::fcntl(fd_, F_SETLK, &lock) == 0) {
        return Result::claimed;
    }
    // Kept because close() below may overwrite errno.
    const int lock_errno = errno;
    ::close(fd_);
    fd_ = -1;
    // Both codes mean another process holds a conflicting lock.
    if (lock_errno == EACCES || lock_errno == EAGAIN) {
        return Result::held_elsewhere;
    }
    errno = lock_errno;
    *error = QStringLiteral("cannot lock %1: %2").arg(path_, posix_error());
    return Result::failed;
}

std::optional<qint64> FileLock::holder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Asks only: taking the lock here, even for a moment, could make a
    // program that is starting at this very moment believe it runs twice.
    struct flock lock = whole_file_lock(F_WRLCK);
    const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
    ::close(fd);
    if (!asked || lock.l_type == F_UNLCK) {
        return std::nullopt;
    }
    return lock.l_pid;
}

}  // namespace orvelle
