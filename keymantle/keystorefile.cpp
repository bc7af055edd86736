#include "keystorefile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#else
#include <QFile>
#include <io.h>
#endif

namespace keymantle {

namespace {

QString noFileMessage() { return QStringLiteral("No se ha seleccionado ningún archivo P12."); }
QString notFoundMessage() { return QStringLiteral("No se encuentra el archivo P12 seleccionado."); }
QString notRegularMessage()
{
    return QStringLiteral("La ruta seleccionada no es un archivo P12, sino una carpeta o un dispositivo.");
}
QString tooLargeMessage() { return QStringLiteral("El archivo es demasiado grande para ser un archivo P12."); }
QString cannotReadMessage(const QString &reason)
{
    return QStringLiteral("No se puede leer el archivo P12: %1.").arg(reason);
}
QString cannotWriteMessage(const QString &reason)
{
    return QStringLiteral("No se pudo guardar el archivo P12: %1. El archivo no se ha modificado.").arg(reason);
}
QString changedMessage()
{
    return QStringLiteral("El archivo P12 ha cambiado mientras se cambiaba la contraseña, así que no se ha "
                          "modificado. Vuelva a intentarlo.");
}
QString notConfirmedMessage()
{
    return QStringLiteral("El archivo P12 se guardó, pero no se pudo comprobar el resultado. Pruebe a abrirlo "
                          "con la nueva contraseña.");
}

QString readOnlyFileReason() { return QStringLiteral("el archivo es de solo lectura"); }

#ifdef Q_OS_UNIX

QString systemReason(int err, bool writing)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return writing ? QStringLiteral("no tiene permiso para escribir en la carpeta donde está")
                       : QStringLiteral("no tiene permiso para leerlo");
    case EROFS:
        return QStringLiteral("el disco o la unidad es de solo lectura");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("no queda espacio libre en el disco");
    case EIO:
        return QStringLiteral("ha fallado la lectura o escritura en el disco");
    default:
        return QStringLiteral("error del sistema número %1").arg(err);
    }
}

// errno after a failed save may have been overwritten by Qt's clean-up, so the
// plain facts of the file system come first.
QString writeFailureReason(int err, const QString &directory, qint64 bytesNeeded)
{
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(directory).constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY)
            return systemReason(EROFS, true);
        if (qint64(fs.f_bavail) * qint64(fs.f_frsize) < bytesNeeded + 4096)
            return systemReason(ENOSPC, true);
    }
    return systemReason(err ? err : EIO, true);
}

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

private:
    Q_DISABLE_COPY(FileDescriptor)
    int m_fd;
};

bool readRegularFile(const QString &path, KeyStoreSnapshot &snapshot, QString &error)
{
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat st;
    if (::stat(nativePath.constData(), &st) != 0) {
        const int err = errno;
        error = (err == ENOENT || err == ENOTDIR || err == ELOOP) ? notFoundMessage()
                                                                  : cannotReadMessage(systemReason(err, false));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = notRegularMessage();
        return false;
    }
    if (st.st_size > maxKeyStoreSize) {
        error = tooLargeMessage();
        return false;
    }

    // O_NONBLOCK: should the path be swapped for a FIFO after the check, open must not hang.
    const FileDescriptor fd(::open(nativePath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        error = cannotReadMessage(systemReason(errno, false));
        return false;
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = notRegularMessage();
        return false;
    }

    QByteArray contents;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = cannotReadMessage(systemReason(errno, false));
            return false;
        }
        if (n == 0)
            break;
        if (contents.size() + n > maxKeyStoreSize) {
            error = tooLargeMessage();
            return false;
        }
        contents.append(buffer, int(n));
    }

    snapshot.targetPath = path;
    snapshot.contents = contents;
    snapshot.device = quint64(st.st_dev);
    snapshot.inode = quint64(st.st_ino);
    snapshot.ownerId = st.st_uid;
    snapshot.groupId = st.st_gid;
    return true;
}

bool isWritableFile(const QString &path)
{
    // A read-only file system is not the file's fault: the save reports it.
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0 || errno == EROFS;
}

void keepOwnership(QSaveFile &file, const KeyStoreSnapshot &original)
{
    // Only root can hand the file back to its owner; anyone else already owns the new file.
    if (::geteuid() == 0) {
        const int ignored = ::fchown(int(file.handle()), original.ownerId, original.groupId);
        Q_UNUSED(ignored)
    }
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

#else // Windows

bool readRegularFile(const QString &path, KeyStoreSnapshot &snapshot, QString &error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = notFoundMessage();
        return false;
    }
    if (!info.isFile()) {
        error = notRegularMessage();
        return false;
    }
    if (info.size() > maxKeyStoreSize) {
        error = tooLargeMessage();
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = cannotReadMessage(file.errorString());
        return false;
    }
    const QByteArray contents = file.read(maxKeyStoreSize + 1);
    if (contents.size() > maxKeyStoreSize) {
        error = tooLargeMessage();
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        error = cannotReadMessage(file.errorString());
        return false;
    }
    snapshot.targetPath = path;
    snapshot.contents = contents;
    return true;
}

bool isWritableFile(const QString &path) { return QFileInfo(path).isWritable(); }
void keepOwnership(QSaveFile &, const KeyStoreSnapshot &) {}
bool syncData(QSaveFile &file) { return ::_commit(int(file.handle())) == 0; }
void syncDirectory(const QString &) {}
int lastSystemError() { return 0; }

#endif

QString writeFailure(const QSaveFile &file, int err, const QString &directory, qint64 bytesNeeded)
{
#ifdef Q_OS_UNIX
    Q_UNUSED(file)
    return cannotWriteMessage(writeFailureReason(err, directory, bytesNeeded));
#else
    Q_UNUSED(err)
    Q_UNUSED(directory)
    Q_UNUSED(bytesNeeded)
    return cannotWriteMessage(file.errorString());
#endif
}

} // namespace

bool readKeyStore(const QString &path, KeyStoreSnapshot &snapshot, QString &error)
{
    if (path.isEmpty()) {
        error = noFileMessage();
        return false;
    }
    const QFileInfo info(path);
    const QString target = info.canonicalFilePath();
    return readRegularFile(target.isEmpty() ? path : target, snapshot, error);
}

bool replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents, QString &error)
{
    KeyStoreSnapshot current;
    QString readError;
    if (!readRegularFile(original.targetPath, current, readError) || current.contents != original.contents
        || current.device != original.device || current.inode != original.inode) {
        error = changedMessage();
        return false;
    }
    if (!isWritableFile(original.targetPath)) {
        error = cannotWriteMessage(readOnlyFileReason());
        return false;
    }

    const QString directory = QFileInfo(original.targetPath).absolutePath();
    QSaveFile file(original.targetPath);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = writeFailure(file, lastSystemError(), directory, newContents.size());
        return false;
    }
    keepOwnership(file, original);
    if (file.write(newContents) != newContents.size()) {
        const int err = lastSystemError();
        file.cancelWriting();
        error = writeFailure(file, err, directory, newContents.size());
        return false;
    }
    if (!syncData(file)) {
        const int err = lastSystemError();
        file.cancelWriting();
        error = writeFailure(file, err, directory, newContents.size());
        return false;
    }
    if (!file.commit()) {
        error = writeFailure(file, lastSystemError(), directory, newContents.size());
        return false;
    }
    syncDirectory(directory);

    KeyStoreSnapshot written;
    if (!readRegularFile(original.targetPath, written, readError) || written.contents != newContents) {
        error = notConfirmedMessage();
        return false;
    }
    return true;
}

} // namespace keymantle
