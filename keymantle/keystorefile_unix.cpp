#include "keystorefileplatform_p.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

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

QByteArray temporaryName(const QByteArray &fileName)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = fileName + '.';
    for (int i = 0; i < 6; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))];
    return name;
}

class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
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

// Opening a FIFO or a device can have side effects (a tape rewinds, a
// blocked writer is let go): only a path that lstat says is a regular file is
// opened, without following a link that may have been put there since.
int openRegularFile(int directory, const QByteArray &path, Status &status)
{
    struct stat st;
    if (::fstatat(directory, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        status = (err == ENOENT || err == ENOTDIR) ? Status::fileNotFound() : readFailure(err);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        // A link here was resolved before, so it dangles or has just been put there.
        status = S_ISLNK(st.st_mode) ? Status::fileNotFound() : Status::notRegularFile();
        return -1;
    }
    FileDescriptor fd(::openat(directory, path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0) {
        const int err = errno;
        status = err == ENOENT ? Status::fileNotFound() : err == ELOOP ? Status::notRegularFile() : readFailure(err);
        return -1;
    }
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev
        || opened.st_ino != st.st_ino) {
        status = Status::notRegularFile();
        return -1;
    }
    status = Status::ok();
    return fd.release();
}

#ifdef __linux__
// The chattr flags a new file can be given and that decide how it is kept:
// s, u, c, S, d, A, m, j, t, C. Immutable and append-only files are refused.
constexpr int keptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL
    | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL;
constexpr int unreplaceableFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;
#endif

// False when the file system keeps no such flags.
bool readFlags(int fd, int &flags)
{
    flags = 0;
#ifdef __linux__
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
#else
    Q_UNUSED(fd);
    return false;
#endif
}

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
bool readAttributeList(int fd, QByteArray &list)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            list.clear();
            return errno == ENOTSUP;
        }
        list.resize(int(size));
        const ssize_t read = ::flistxattr(fd, list.data(), size_t(size));
        if (read >= 0) {
            list.resize(int(read));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

bool readAttribute(int fd, const QByteArray &name, QByteArray &value)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, name.constData(), nullptr, 0);
        if (size < 0)
            return false;
        value.resize(int(size));
        const ssize_t read = ::fgetxattr(fd, name.constData(), value.data(), size_t(size));
        if (read >= 0) {
            value.resize(int(read));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

// The access ACL is the attribute system.posix_acl_access and file
// capabilities are security.capability: reading every attribute reads them too.
bool readAttributes(int fd, std::vector<std::pair<QByteArray, QByteArray>> &attributes)
{
    attributes.clear();
    QByteArray list;
    if (!readAttributeList(fd, list))
        return false;
    for (const QByteArray &name : attributeNames(list)) {
        QByteArray value;
        if (!readAttribute(fd, name, value))
            return false;
        attributes.emplace_back(name, value);
    }
    std::sort(attributes.begin(), attributes.end());
    return true;
}

// Reads the open file fd and what identifies it and decides who may open it.
Status readOpenFile(int fd, const QString &path, KeyStoreSnapshot &snapshot)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return readFailure(errno);
    if (!S_ISREG(st.st_mode))
        return Status::notRegularFile();
    if (st.st_size > kMaxKeyStoreSize)
        return Status::fileTooLarge();

    QByteArray contents;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, off_t(contents.size()));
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

    int flags = 0;
    readFlags(fd, flags);
    snapshot.targetPath = path;
    snapshot.contents = contents;
    snapshot.device = quint64(st.st_dev);
    snapshot.inode = quint64(st.st_ino);
    snapshot.ownerId = st.st_uid;
    snapshot.groupId = st.st_gid;
    snapshot.mode = uint(st.st_mode & 07777);
    snapshot.linkCount = quint64(st.st_nlink);
    snapshot.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
#ifdef __linux__
    snapshot.readOnly = snapshot.readOnly || (flags & unreplaceableFlags) != 0;
    snapshot.flags = quint64(flags & keptFlags);
#endif
    snapshot.accessUnknown = !readAttributes(fd, snapshot.attributes);
    return Status::ok();
}

} // namespace

Status readRegularFile(const QString &path, KeyStoreSnapshot &snapshot)
{
    Status status;
    const FileDescriptor fd(openRegularFile(AT_FDCWD, QFile::encodeName(path), status));
    return fd.get() < 0 ? status : readOpenFile(fd.get(), path, snapshot);
}

ChangeLock::~ChangeLock()
{
    if (m_handle >= 0)
        ::close(int(m_handle)); // releases the lock
}

// The lock is on the old file's inode and stays until the change has ended.
void ChangeLock::releaseBeforeRename() {}

Status ChangeLock::acquire(const QString &path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    // A change that ends meanwhile renames a new file over the one just locked:
    // then the lock guards nothing, and the new file is tried instead.
    for (int attempt = 0; attempt < 16; ++attempt) {
        Status status;
        FileDescriptor fd(openRegularFile(AT_FDCWD, nativePath, status));
        if (fd.get() < 0)
            return status;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return errno == EWOULDBLOCK ? Status::changeInProgress() : Status::cannotLock();
        struct stat locked;
        struct stat current;
        if (::fstat(fd.get(), &locked) == 0 && ::lstat(nativePath.constData(), &current) == 0
            && current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) {
            m_handle = fd.release();
            return Status::ok();
        }
    }
    return Status::changeInProgress();
}

bool ChangeLock::relink(const QString &path) const
{
    const QFileInfo target(path);
    const QByteArray directory = QFile::encodeName(target.absolutePath());
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_handle);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const QByteArray name = directory + '/' + temporaryName(QFile::encodeName(target.fileName()));
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (::rename(name.constData(), QFile::encodeName(path).constData()) == 0)
            return true;
        ::unlink(name.constData());
        return false;
    }
    return false;
}

Status ChangeLock::read(const QString &path, KeyStoreSnapshot &snapshot) const
{
    return readOpenFile(int(m_handle), path, snapshot);
}

namespace {

// errno after a failed write may say less than the file system itself, so the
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

bool applyFlags(int fd, quint64 wanted)
{
#ifdef __linux__
    int flags = 0;
    if (!readFlags(fd, flags))
        return wanted == 0;
    const int kept = (flags & ~keptFlags) | int(wanted);
    if (kept != flags && ::ioctl(fd, FS_IOC_SETFLAGS, &kept) != 0)
        return false;
    return readFlags(fd, flags) && quint64(flags & keptFlags) == wanted;
#else
    Q_UNUSED(fd);
    return wanted == 0;
#endif
}

// Whatever the new file inherited (a folder's default ACL) and the original
// lacks is removed; a label the system gives every new file (SELinux) may be
// unchangeable, and is then already right.
bool copyAttributes(int fd, const std::vector<std::pair<QByteArray, QByteArray>> &wanted)
{
    std::vector<std::pair<QByteArray, QByteArray>> given;
    if (!readAttributes(fd, given))
        return wanted.empty();
    for (const auto &attribute : given) {
        const bool keep = std::any_of(wanted.begin(), wanted.end(),
                                      [&](const auto &w) { return w.first == attribute.first; });
        if (!keep && ::fremovexattr(fd, attribute.first.constData()) != 0)
            return false;
    }
    for (const auto &attribute : wanted) {
        if (std::find(given.begin(), given.end(), attribute) == given.end())
            ::fsetxattr(fd, attribute.first.constData(), attribute.second.constData(),
                        size_t(attribute.second.size()), 0);
    }
    return readAttributes(fd, given) && given == wanted;
}


} // namespace

struct ReplacementFile::Private
{
    const KeyStoreSnapshot &original;
    FileDescriptor directory;
    FileDescriptor file;
    QByteArray fileName;
    QByteArray name; // under which the new file is linked beside the original, once it is
    qint64 size = 0;
    bool inPlace = false;

    explicit Private(const KeyStoreSnapshot &snapshot) : original(snapshot) {}
    Status failure(int err) const { return writeFailure(err, original.targetPath, size); }
    // Links the unnamed new file under a fresh name beside the original.
    bool link()
    {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(file.get());
        for (int attempt = 0; attempt < 64; ++attempt) {
            name = temporaryName(fileName);
            if (::linkat(AT_FDCWD, self.constData(), directory.get(), name.constData(), AT_SYMLINK_FOLLOW) == 0
                || ::linkat(file.get(), "", directory.get(), name.constData(), AT_EMPTY_PATH) == 0)
                return true;
            if (errno != EEXIST)
                break;
        }
        name.clear();
        return false;
    }
};

ReplacementFile::ReplacementFile(const KeyStoreSnapshot &original) : d(new Private(original)) {}

ReplacementFile::~ReplacementFile() = default;

Status ReplacementFile::create(qint64 size)
{
    d->size = size;
    const QFileInfo target(d->original.targetPath);
    d->fileName = QFile::encodeName(target.fileName());
    d->directory.reset(::open(QFile::encodeName(target.absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d->directory.get() < 0)
        return d->failure(errno);
#ifdef __linux__
    // Files can be added to an append-only folder but never renamed or removed
    // again: the new file would stay beside the original for good.
    int folderFlags = 0;
    if (readFlags(d->directory.get(), folderFlags) && (folderFlags & unreplaceableFlags))
        return Status::cannotWrite(FileCause::NoPermission, EPERM);
    // Unnamed until it is complete: a crash while writing leaves nothing behind.
    d->file.reset(::openat(d->directory.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#endif
    if (d->file.get() < 0) {
        d->name = temporaryName(d->fileName);
        d->file.reset(::openat(d->directory.get(), d->name.constData(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (d->file.get() < 0) {
            const int err = errno;
            d->name.clear();
            return d->failure(err);
        }
    }
    // Compression and copy-on-write take effect only on an empty file.
    applyFlags(d->file.get(), d->original.flags);
    return Status::ok();
}

Status ReplacementFile::write(const QByteArray &contents)
{
    qint64 done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(d->file.get(), contents.constData() + done, size_t(contents.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return d->failure(n < 0 ? errno : ENOSPC);
        done += n;
    }
    return Status::ok();
}

// A write clears the set-ID bits and file capabilities, and chown clears them
// again: the data comes first, then the owner, the attributes and the mode.
Status ReplacementFile::keepAccess()
{
    const int fd = d->file.get();
    const KeyStoreSnapshot &original = d->original;
    struct stat made;
    if (::fstat(fd, &made) != 0)
        return d->failure(errno);
    // Root may hand the file back to its owner; others may keep a group they belong to.
    if ((made.st_uid != original.ownerId || made.st_gid != original.groupId)
        && ::fchown(fd, made.st_uid != original.ownerId ? uid_t(original.ownerId) : uid_t(-1),
                    made.st_gid != original.groupId ? gid_t(original.groupId) : gid_t(-1))
            != 0)
        return Status::cannotWrite(FileCause::AccessNotKept);
    if (!copyAttributes(fd, original.attributes) || ::fchmod(fd, mode_t(original.mode)) != 0
        || ::fstat(fd, &made) != 0 || made.st_uid != original.ownerId || made.st_gid != original.groupId
        || uint(made.st_mode & 07777) != original.mode)
        return Status::cannotWrite(FileCause::AccessNotKept);
    // The mode is part of the ACL: read the attributes back once it is set.
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
    if (!readAttributes(fd, attributes) ? !original.attributes.empty() : attributes != original.attributes)
        return Status::cannotWrite(FileCause::AccessNotKept);
    if (!applyFlags(fd, original.flags))
        return Status::cannotWrite(FileCause::AttributesNotKept);
    return Status::ok();
}

Status ReplacementFile::syncAndVerify(const QByteArray &contents)
{
    const int fd = d->file.get();
    if (::fsync(fd) != 0)
        return d->failure(errno);
    // Dropping the cached pages makes the read below come from the disk: a
    // write that said it succeeded without writing is caught here.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    QByteArray onDisk(int(contents.size()) + 1, Qt::Uninitialized);
    qint64 done = 0;
    while (done < onDisk.size()) {
        const ssize_t n = ::pread(fd, onDisk.data() + done, size_t(onDisk.size() - done), off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return d->failure(errno);
        if (n == 0)
            break;
        done += n;
    }
    onDisk.truncate(int(done));
    if (onDisk != contents)
        return Status::cannotWrite(FileCause::DiskFault, EIO);
    return Status::ok();
}

Status ReplacementFile::putInPlace()
{
    if (d->name.isEmpty() && !d->link())
        return d->failure(errno);
    const int dir = d->directory.get();
    if (::renameat(dir, d->name.constData(), dir, d->fileName.constData()) != 0)
        return d->failure(errno);
    d->name.clear();
    d->inPlace = true;
    return Status::ok();
}

Status ReplacementFile::discard(const Status &failure)
{
    if (d->inPlace || d->name.isEmpty())
        return failure;
    if (::unlinkat(d->directory.get(), d->name.constData(), 0) == 0) {
        d->name.clear();
        return failure;
    }
    // What stays must not open with the new password.
    if (::ftruncate(d->file.get(), 0) == 0)
        ::fsync(d->file.get());
    return Status::leftBehind(QFile::decodeName(d->name));
}

// The rename is durable only once the directory entry itself reaches the disk.
void syncDirectory(const QString &directory)
{
    const FileDescriptor fd(::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

} // namespace keymantle
