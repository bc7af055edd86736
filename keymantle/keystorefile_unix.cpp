#include "keystorefileplatform_p.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace keymantle {

namespace {

FileCause systemCause(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return FileCause::NoPermission;
    case EROFS:
        return FileCause::ReadOnlyDisk;
    case ENOSPC:
    case EDQUOT:
        return FileCause::DiskFull;
    case EIO:
        return FileCause::DiskFault;
    default:
        return FileCause::SystemError;
    }
}

Status readFailure(int err) { return Status::cannotRead(systemCause(err), err); }

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    Q_DISABLE_COPY(FileDescriptor)
    int m_fd;
};

} // namespace

// errno after a failed save may have been overwritten by Qt's clean-up, so the
// plain facts of the file system come first.
Status writeFailure(int err, const QString &targetPath, qint64 bytesNeeded)
{
    const QString directory = QFileInfo(targetPath).absolutePath();
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(directory).constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return Status::cannotWrite(FileCause::ReadOnlyDisk, EROFS);
        if (qint64(fs.f_bavail) * qint64(fs.f_frsize) < bytesNeeded + 4096)
            return Status::cannotWrite(FileCause::DiskFull, ENOSPC);
    }
    const int cause = err ? err : EIO;
    return Status::cannotWrite(systemCause(cause), cause);
}

Status readRegularFile(const QString &path, KeyStoreSnapshot &snapshot)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat st;
    if (::stat(nativePath.constData(), &st) != 0) {
        const int err = errno;
        return (err == ENOENT || err == ENOTDIR || err == ELOOP) ? Status::fileNotFound() : readFailure(err);
    }
    if (!S_ISREG(st.st_mode))
        return Status::notRegularFile();
    if (st.st_size > kMaxKeyStoreSize)
        return Status::fileTooLarge();

    // O_NONBLOCK: should the path be swapped for a FIFO after the check, open must not hang.
    const FileDescriptor fd(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return readFailure(errno);
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Status::notRegularFile();

    QByteArray contents;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return readFailure(errno);
        if (n == 0)
            break;
        if (contents.size() + n > kMaxKeyStoreSize)
            return Status::fileTooLarge();
        contents.append(buffer, int(n));
    }

    snapshot.targetPath = path;
    snapshot.contents = contents;
    snapshot.device = quint64(st.st_dev);
    snapshot.inode = quint64(st.st_ino);
    snapshot.ownerId = st.st_uid;
    snapshot.groupId = st.st_gid;
    snapshot.linkCount = quint64(st.st_nlink);
    snapshot.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    return Status::ok();
}

ChangeLock::~ChangeLock()
{
    if (m_handle >= 0)
        ::close(int(m_handle)); // releases the lock
}

// The lock is on the old file's inode and stays until the change has ended.
void ChangeLock::releaseBeforeRename() {}

bool ChangeLock::acquire(const QString &path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // A change that ends meanwhile renames a new file over the one just locked:
    // then the lock guards nothing, and the new file is tried instead.
    for (int attempt = 0; attempt < 16; ++attempt) {
        FileDescriptor fd(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat locked;
        if (fd.get() < 0 || ::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode))
            return true;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno != EWOULDBLOCK; // a file system without locks cannot be guarded
        struct stat current;
        if (::stat(nativePath.constData(), &current) == 0 && current.st_dev == locked.st_dev
            && current.st_ino == locked.st_ino) {
            m_handle = fd.release();
            return true;
        }
    }
    return false;
}

namespace {

std::vector<QByteArray> attributeNames(const QByteArray &list)
{
    std::vector<QByteArray> names;
    for (const QByteArray &name : list.split('\0')) {
        if (!name.isEmpty())
            names.push_back(name);
    }
    return names;
}

// The sizes asked for first may grow before the second call: ERANGE, then retry.
bool readAttributeList(const QByteArray &path, int fd, QByteArray &list)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::listxattr(path.constData(), nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        list.resize(int(size));
        const ssize_t read = fd >= 0 ? ::flistxattr(fd, list.data(), size_t(size))
                                     : ::listxattr(path.constData(), list.data(), size_t(size));
        if (read >= 0) {
            list.resize(int(read));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

bool readAttribute(const QByteArray &path, int fd, const QByteArray &name, QByteArray &value)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = fd >= 0 ? ::fgetxattr(fd, name.constData(), nullptr, 0)
                                     : ::getxattr(path.constData(), name.constData(), nullptr, 0);
        if (size < 0)
            return false;
        value.resize(int(size));
        const ssize_t read = fd >= 0 ? ::fgetxattr(fd, name.constData(), value.data(), size_t(size))
                                     : ::getxattr(path.constData(), name.constData(), value.data(), size_t(size));
        if (read >= 0) {
            value.resize(int(read));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

// The access ACL is the attribute system.posix_acl_access: copying every
// attribute copies it too. Whatever the new file inherited (a folder's default
// ACL) and the original lacks is removed.
bool copyExtendedAttributes(const QByteArray &originalPath, int fd)
{
    QByteArray originalList;
    QByteArray newList;
    if (!readAttributeList(originalPath, -1, originalList) || !readAttributeList(QByteArray(), fd, newList))
        return false;
    const std::vector<QByteArray> originalNames = attributeNames(originalList);
    for (const QByteArray &name : attributeNames(newList)) {
        if (std::find(originalNames.begin(), originalNames.end(), name) == originalNames.end()
            && ::fremovexattr(fd, name.constData()) != 0)
            return false;
    }
    for (const QByteArray &name : originalNames) {
        QByteArray value;
        if (!readAttribute(originalPath, -1, name, value))
            return false;
        if (::fsetxattr(fd, name.constData(), value.constData(), size_t(value.size()), 0) == 0)
            continue;
        // A label the system gives every new file (SELinux) may be unchangeable, and already right.
        QByteArray given;
        if (!readAttribute(QByteArray(), fd, name, given) || given != value)
            return false;
    }
    return true;
}

} // namespace

bool keepOwnership(QSaveFile &file, const KeyStoreSnapshot &original)
{
    const int fd = int(file.handle());
    const QByteArray nativePath = QFile::encodeName(original.targetPath);
    struct stat old;
    struct stat made;
    if (::stat(nativePath.constData(), &old) != 0 || ::fstat(fd, &made) != 0)
        return false;
    // Root may hand the file back to its owner; others may keep a group they belong to.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid)
        && ::fchown(fd, made.st_uid != old.st_uid ? old.st_uid : uid_t(-1),
                    made.st_gid != old.st_gid ? old.st_gid : gid_t(-1)) != 0)
        return false;
    // chown clears set-id bits, and the ACL sets the group bits: the mode comes last.
    if (!copyExtendedAttributes(nativePath, fd) || ::fchmod(fd, old.st_mode & 07777) != 0 || ::fstat(fd, &made) != 0)
        return false;
    return made.st_uid == old.st_uid && made.st_gid == old.st_gid && (made.st_mode & 07777) == (old.st_mode & 07777);
}

// Older Qt 5 releases rename without syncing the data first, and a crash right
// after could leave an empty file in place of the key; 5.15 syncs again itself.
bool syncData(QSaveFile &file) { return ::fsync(int(file.handle())) == 0; }

// The rename is durable only once the directory entry itself reaches the disk.
void syncDirectory(const QString &directory)
{
    const FileDescriptor fd(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

int lastSystemError() { return errno; }

} // namespace keymantle
