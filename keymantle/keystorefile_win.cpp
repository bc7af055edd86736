/*
 * Reads a key-store file through Win32 calls, guards a change of it with a byte-range lock, and
 * supplies the flush and the error translation that writing a replacement needs. The lock's handle
 * lives in m_handle from acquire() until releaseBeforeRename() or the destructor, and -1 there
 * means that no lock is held. Failures pass through systemCause(), which picks the FileCause,
 * while the raw Win32 code goes into the Status beside it. GetLastError() is overwritten by later
 * calls, so it is fetched before anything else can run.
 */
#include "keystorefileplatform_p.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <windows.h>

#include <io.h>

namespace keymantle {

namespace {

class FileHandle
{
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    ~FileHandle()
    {
        if (isValid())
            ::CloseHandle(m_handle);
    }
    bool isValid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }
    // Hands ownership to the caller: the destructor then finds an invalid handle and closes
    // nothing. acquire() uses this to keep its lock beyond the function's end.
    HANDLE release()
    {
        const HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    Q_DISABLE_COPY(FileHandle)
    HANDLE m_handle;
};

// Windows wants backslashes; QString's UTF-16 is what the wide API takes.
class NativePath
{
public:
    explicit NativePath(const QString &path) : m_path(QDir::toNativeSeparators(path)) {}
    // The pointer is valid only while this object lives; a temporary inside a call's argument list
    // lasts until that call has returned.
    const wchar_t *get() const { return reinterpret_cast<const wchar_t *>(m_path.utf16()); }

private:
    QString m_path;
};

FileCause systemCause(DWORD err)
{
    switch (err) {
    case ERROR_ACCESS_DENIED:
        return FileCause::NoPermission;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return FileCause::InUse;
    case ERROR_WRITE_PROTECT:
        return FileCause::ReadOnlyDisk;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return FileCause::DiskFull;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
        return FileCause::DiskFault;
    default:
        return FileCause::SystemError;
    }
}

Status readFailure(DWORD err) { return Status::cannotRead(systemCause(err), qint64(err)); }
Status writeFailureOf(DWORD err) { return Status::cannotWrite(systemCause(err), qint64(err)); }

// An unreachable share, a missing drive or a malformed name counts as missing too, so the caller
// reports fileNotFound() and not a read failure.
bool isMissing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME
        || err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME || err == ERROR_INVALID_DRIVE
        || err == ERROR_DIRECTORY;
}

// Another program's handle without delete sharing makes the rename fail.
bool heldOpenByAnotherProgram(const QString &path)
{
    // Asks for DELETE access alone and shares everything, so the probe itself does not conflict
    // with handles that allow deletion. OPEN_EXISTING keeps it from creating a file.
    const FileHandle probe(::CreateFileW(NativePath(path).get(), DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return !probe.isValid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

} // namespace

Status readRegularFile(const QString &path, KeyStoreSnapshot &snapshot)
{
    const NativePath native(path);
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    // Folders are sorted out before the open, because CreateFileW without backup semantics refuses
    // them with an access error that would read as missing permission.
    if (!::GetFileAttributesExW(native.get(), GetFileExInfoStandard, &attributes)) {
        const DWORD err = ::GetLastError();
        return isMissing(err) ? Status::fileNotFound() : readFailure(err);
    }
    if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Status::notRegularFile();

    // Sharing only reads keeps writers out while the contents are collected; if a writer already
    // has the file open, this open fails and systemCause() turns the sharing violation into InUse.
    const FileHandle file(::CreateFileW(native.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.isValid()) {
        const DWORD err = ::GetLastError();
        return isMissing(err) ? Status::fileNotFound() : readFailure(err);
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return Status::notRegularFile();
    // The size comes in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301.
    const qint64 size = (qint64(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > kMaxKeyStoreSize)
        return Status::fileTooLarge();

    QByteArray contents;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
            return readFailure(::GetLastError());
        if (n == 0)
            break;
        // Checked before appending, so contents never exceeds the limit even if more bytes arrive
        // than the size above announced.
        if (contents.size() + qint64(n) > kMaxKeyStoreSize)
            return Status::fileTooLarge();
        contents.append(buffer, int(n));
    }

    snapshot.targetPath = path;
    snapshot.contents = contents;
    snapshot.device = information.dwVolumeSerialNumber;
    // The file index identifies a file only within its volume, so it is meaningful only together
    // with the serial number in device.
    snapshot.inode = (quint64(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    snapshot.linkCount = information.nNumberOfLinks;
    snapshot.readOnly = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return Status::ok();
}

ChangeLock::~ChangeLock()
{
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // releases the lock
}

// The lock is an exclusive byte-range lock far beyond the end of the file, on
// a handle that shares everything: a second change fails to take it, while
// readers, other programs' handles and the final rename over the file are not
// disturbed. A file another program keeps to itself is left unlocked: reading
// it says why.
bool ChangeLock::acquire(const QString &path)
{
    FileHandle handle(::CreateFileW(NativePath(path).get(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.isValid() || ::GetFileType(handle.get()) != FILE_TYPE_DISK)
        return true;
    // With the two halves below, the lock covers one byte at offset 0x7FFFFFFFFFFFFFF0. Changes
    // exclude each other only because they all lock this same byte.
    OVERLAPPED where = {};
    where.Offset = 0xFFFFFFF0u;
    where.OffsetHigh = 0x7FFFFFFFu;
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return ::GetLastError() != ERROR_LOCK_VIOLATION; // a file system without locks cannot be guarded
    m_handle = reinterpret_cast<qintptr>(handle.release());
    return true;
}

void ChangeLock::releaseBeforeRename()
{
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    // Without this reset the destructor would close the same handle value a second time, by when
    // it might belong to something else.
    m_handle = -1;
}

// A new file takes its folder's inherited permissions, as the original did.
bool keepOwnership(QSaveFile &, const KeyStoreSnapshot &) { return true; }

// Flushes what the system has already been given; bytes still in QSaveFile's own buffer are not
// reached, so they must be flushed first. The handle stays owned by file and must not be closed
// here.
bool syncData(QSaveFile &file)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(int(file.handle())));
    return handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle);
}

// NTFS journals the rename itself; there is no folder handle to flush.
void syncDirectory(const QString &) {}

int lastSystemError() { return int(::GetLastError()); }

// Tests for a full disk first, then for a blocking handle, and only then trusts err. With 10000
// bytes needed, anything under 14096 available bytes is reported as a full disk. An err of 0
// becomes ERROR_WRITE_FAULT, so a failure never carries a success code.
Status writeFailure(int err, const QString &targetPath, qint64 bytesNeeded)
{
    ULARGE_INTEGER available;
    const QString directory = QFileInfo(targetPath).absolutePath();
    if (::GetDiskFreeSpaceExW(NativePath(directory).get(), &available, nullptr, nullptr)
        && qint64(available.QuadPart) < bytesNeeded + 4096)
        return writeFailureOf(ERROR_DISK_FULL);
    if (heldOpenByAnotherProgram(targetPath))
        return writeFailureOf(ERROR_SHARING_VIOLATION);
    return writeFailureOf(err ? DWORD(err) : DWORD(ERROR_WRITE_FAULT));
}

} // namespace keymantle
