#include <keymantle/private/keystorefileplatform_p.h>

#include <keymantle/private/fileaccess_p.h>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
    readFileFlags(fd, flags);
    snapshot.targetPath = path;
    snapshot.contents = contents;
    snapshot.device = quint64(st.st_dev);
    snapshot.inode = quint64(st.st_ino);
    snapshot.ownerId = st.st_uid;
    snapshot.groupId = st.st_gid;
    snapshot.mode = uint(st.st_mode & 07777);
    snapshot.linkCount = quint64(st.st_nlink);
    snapshot.readOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    snapshot.readOnly = snapshot.readOnly || (flags & unreplaceableFileFlags) != 0;
    snapshot.flags = quint64(flags & keptFileFlags);
    snapshot.accessUnknown = !readExtendedAttributes(fd, snapshot.attributes);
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
    if (readFileFlags(d->directory.get(), folderFlags) && (folderFlags & unreplaceableFileFlags))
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
    applyFileFlags(d->file.get(), d->original.flags);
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
    if (!copyExtendedAttributes(fd, original.attributes) || ::fchmod(fd, mode_t(original.mode)) != 0
        || ::fstat(fd, &made) != 0 || made.st_uid != original.ownerId || made.st_gid != original.groupId
        || uint(made.st_mode & 07777) != original.mode)
        return Status::cannotWrite(FileCause::AccessNotKept);
    if (!applyFileFlags(fd, original.flags))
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
#ifdef POSIX_FADV_DONTNEED
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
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
