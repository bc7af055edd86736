/*
 * Does the Windows file work for changing a key store: it locks and snapshots the original, builds
 * a new file beside it and renames that over it. ChangeLock::acquire() takes the lock, then read()
 * fills a KeyStoreSnapshot from the locked file. ReplacementFile keeps a reference to such a
 * snapshot and works in the order create(), write(), keepAccess(), syncAndVerify(), putInPlace(),
 * with discard() after a failure. releaseBeforeRename() belongs just before putInPlace(). The
 * helpers at the top turn system error codes into a Status with a cause.
 */
#include <keymantle/private/keystorefileplatform_p.h>

#include <keymantle/private/fileaccess_p.h>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <windows.h>

namespace keymantle {

namespace {

// Sole owner of one Windows handle, closed when the object goes out of scope, so early returns
// need no cleanup of their own.
class FileHandle
{
public:
    explicit FileHandle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    ~FileHandle() { reset(); }
    bool isValid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE)
    {
        // While nothing is held, no system call is made here, so after a failed open is passed in,
        // the caller can still ask GetLastError() why.
        if (isValid())
            ::CloseHandle(m_handle);
        m_handle = handle;
    }
    HANDLE release()
    {
        const HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    // A copy would close the same handle a second time.
    Q_DISABLE_COPY(FileHandle)
    HANDLE m_handle;
};

// Windows wants backslashes; QString's UTF-16 is what the wide API takes.
class NativePath
{
public:
    explicit NativePath(const QString &path) : m_path(QDir::toNativeSeparators(path)) {}
    // The pointer is valid only as long as this object; a temporary NativePath inside a call lasts
    // until that call has returned.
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

// The raw error code travels with the coarser cause, so codes that fall under SystemError can
// still be told apart.
Status readFailure(DWORD err) { return Status::cannotRead(systemCause(err), qint64(err)); }
Status writeFailureOf(DWORD err) { return Status::cannotWrite(systemCause(err), qint64(err)); }

// An unreachable share, an absent drive or a malformed name counts as a missing file too. Callers
// ask this before readFailure(), which would report these codes as SystemError.
bool isMissing(DWORD err)
{
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME
        || err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME || err == ERROR_INVALID_DRIVE
        || err == ERROR_DIRECTORY;
}

// Attributes that the new file must carry as the original does.
constexpr DWORD keptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Prefers a full disk as the explanation whenever space is short, whatever err says. With 10000
// bytes needed and 12000 free, 12000 < 14096 holds, so DiskFull is reported. The caller must fetch
// err beforehand, as the query here can overwrite the thread's last error.
Status writeFailure(DWORD err, const QString &targetPath, qint64 bytesNeeded)
{
    ULARGE_INTEGER available;
    const QString directory = QFileInfo(targetPath).absolutePath();
    if (::GetDiskFreeSpaceExW(NativePath(directory).get(), &available, nullptr, nullptr)
        && qint64(available.QuadPart) < bytesNeeded + 4096)
        return writeFailureOf(ERROR_DISK_FULL);
    // err is 0 when WriteFile() succeeds but writes nothing; the substitute makes that a
    // DiskFault.
    return writeFailureOf(err ? err : DWORD(ERROR_WRITE_FAULT));
}

// Any handle of another program, whatever it shares (indexers and virus
// scanners share even deletion), keeps a file opened without sharing from opening.
bool heldOpenByAnotherProgram(const QString &path)
{
    // This process's own handles count as well: a ChangeLock still holding the file would make the
    // probe fail in the same way.
    const FileHandle probe(::CreateFileW(NativePath(path).get(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    return !probe.isValid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// A regular file on a disk: no folder, device, or link (reparse point) in its place.
Status describeHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION &information)
{
    // The attributes describe a link itself, not its target, only because the callers open with
    // FILE_FLAG_OPEN_REPARSE_POINT.
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &information)
        || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Status::notRegularFile();
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 4294967301. information is already filled when the result is fileTooLarge(), and acquire()
    // goes on in that case.
    const qint64 size = (qint64(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    return size > kMaxKeyStoreSize ? Status::fileTooLarge() : Status::ok();
}

Status readContents(HANDLE file, QByteArray &contents)
{
    contents.clear();
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr))
            return readFailure(::GetLastError());
        if (n == 0)
            return Status::ok();
        // Checked before appending, so contents never grows past the limit; a file of exactly
        // kMaxKeyStoreSize bytes passes.
        if (contents.size() + qint64(n) > kMaxKeyStoreSize)
            return Status::fileTooLarge();
        contents.append(buffer, int(n));
    }
}

void fillSnapshot(const QString &path, const BY_HANDLE_FILE_INFORMATION &information, KeyStoreSnapshot &snapshot)
{
    snapshot.targetPath = path;
    snapshot.device = information.dwVolumeSerialNumber;
    // Together with the volume serial number, this 64-bit index identifies the file regardless of
    // its name.
    snapshot.inode = (quint64(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    snapshot.linkCount = information.nNumberOfLinks;
    snapshot.readOnly = (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Masked, so that keepAccess() can compare for plain equality; other attributes, such as the
    // archive bit, play no part.
    snapshot.flags = information.dwFileAttributes & keptAttributes;
}

// Appends a dot and six random characters, as in store.p12.k3XbQ9. The name stays in the
// original's folder, hence on the same volume, which the rename in putInPlace() needs.
QString temporaryName(const QString &path)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString name = path + QLatin1Char('.');
    // The array's size counts its closing null, so one is taken off: bounded(62) gives 0 to 61,
    // all real characters.
    for (int i = 0; i < 6; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
    return name;
}

// Others may only read while it is read, so that no program writes meanwhile.
Status openToRead(const QString &path, FileHandle &file)
{
    // The open itself fails with a sharing violation if some handle already has write access. The
    // handle of ChangeLock asks only to read, so it does not get in the way.
    file.reset(::CreateFileW(NativePath(path).get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.isValid())
        return Status::ok();
    const DWORD err = ::GetLastError();
    return isMissing(err) ? Status::fileNotFound() : readFailure(err);
}

} // namespace

// When the open fails, snapshot is untouched; when reading fails, its contents may be partial
// while the identifying fields keep their old values.
Status readRegularFile(const QString &path, KeyStoreSnapshot &snapshot)
{
    FileHandle file;
    if (const Status opened = openToRead(path, file); !opened.isOk())
        return opened;
    BY_HANDLE_FILE_INFORMATION information;
    Status status = describeHandle(file.get(), information);
    if (status.isOk())
        status = readContents(file.get(), snapshot.contents);
    if (status.isOk())
        fillSnapshot(path, information, snapshot);
    return status;
}

ChangeLock::~ChangeLock()
{
    // -1 is INVALID_HANDLE_VALUE as an integer; releaseBeforeRename() leaves it behind, so the
    // handle is not closed twice.
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle)); // releases the lock
}

// The lock is an exclusive byte-range lock far beyond the end of the file, on
// a handle that shares everything: a second change fails to take it, while
// readers, other programs' handles and the final rename over the file are not
// disturbed. Only a path that is a regular file is opened for it.
Status ChangeLock::acquire(const QString &path)
{
    const NativePath native(path);
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!::GetFileAttributesExW(native.get(), GetFileExInfoStandard, &attributes)) {
        const DWORD err = ::GetLastError();
        return isMissing(err) ? Status::fileNotFound() : readFailure(err);
    }
    if (attributes.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return Status::notRegularFile();
    FileHandle handle(::CreateFileW(native.get(), GENERIC_READ | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.isValid()) {
        const DWORD err = ::GetLastError();
        return isMissing(err) ? Status::fileNotFound() : readFailure(err);
    }
    // Asked again through the handle, because the path may have come to name something else since
    // its attributes were read.
    BY_HANDLE_FILE_INFORMATION information;
    const Status regular = describeHandle(handle.get(), information);
    // Size is no obstacle to locking; read() checks it again and reports it then.
    if (!regular.isOk() && regular.kind() != Status::Kind::FileTooLarge)
        return regular;
    // One byte at offset 0x7FFFFFFFFFFFFFF0 is locked. Windows enforces such locks against reads
    // and writes of that range, so it must lie where no contents can be.
    OVERLAPPED where = {};
    where.Offset = 0xFFFFFFF0u;
    where.OffsetHigh = 0x7FFFFFFFu;
    if (!::LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return ::GetLastError() == ERROR_LOCK_VIOLATION ? Status::changeInProgress() : Status::cannotLock();
    // Set only once the lock is taken, so isHeld() means locked. release() keeps the local object
    // from closing the handle, which would drop the lock. A handle already in m_handle is not
    // closed here, so acquire() is for an object that holds none.
    m_handle = reinterpret_cast<qintptr>(handle.release());
    return Status::ok();
}

// Read through a handle that lets others only read, so that no program writes
// while it is read; it must be the very file locked (the same file ID).
Status ChangeLock::read(const QString &path, KeyStoreSnapshot &snapshot) const
{
    const HANDLE locked = reinterpret_cast<HANDLE>(m_handle);
    FileHandle file;
    if (const Status opened = openToRead(path, file); !opened.isOk())
        return opened;
    BY_HANDLE_FILE_INFORMATION information;
    BY_HANDLE_FILE_INFORMATION lockedInformation;
    Status status = describeHandle(file.get(), information);
    if (!status.isOk())
        return status;
    // A different ID means the path was given another file after acquire(); its contents would not
    // be covered by the lock.
    if (!::GetFileInformationByHandle(locked, &lockedInformation)
        || lockedInformation.dwVolumeSerialNumber != information.dwVolumeSerialNumber
        || lockedInformation.nFileIndexHigh != information.nFileIndexHigh
        || lockedInformation.nFileIndexLow != information.nFileIndexLow)
        return Status::changeInProgress();
    status = readContents(file.get(), snapshot.contents);
    if (!status.isOk())
        return status;
    fillSnapshot(path, information, snapshot);
    // Failing to read the security does not fail the read; it is only flagged in the snapshot.
    snapshot.accessUnknown = !readSecurity(locked, snapshot.security);
    return Status::ok();
}

void ChangeLock::releaseBeforeRename()
{
    if (m_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

// The lock is let go before the rename: there is nothing left to relink.
bool ChangeLock::relink(const QString &) const { return false; }

// original is a reference, so the snapshot must outlive the ReplacementFile. A non-empty name
// means a temporary file may exist on disk, and discard() relies on that.
struct ReplacementFile::Private
{
    const KeyStoreSnapshot &original;
    FileHandle file;
    QString name;
    qint64 size = 0;
    bool inPlace = false;

    explicit Private(const KeyStoreSnapshot &snapshot) : original(snapshot) {}
    Status failure(DWORD err) const { return writeFailure(err, original.targetPath, size); }
};

ReplacementFile::ReplacementFile(const KeyStoreSnapshot &original) : d(new Private(original)) {}

// This closes the handle but does not delete the temporary file; only discard() does.
ReplacementFile::~ReplacementFile() = default;

Status ReplacementFile::create(qint64 size)
{
    // Stored first, because failure() compares it with the free space.
    d->size = size;
    for (int attempt = 0; attempt < 64; ++attempt) {
        d->name = temporaryName(d->original.targetPath);
        // CREATE_NEW never opens an existing file, so a name already taken leads to another try.
        // The extra rights are for keepAccess(), which reads and sets security through this same
        // handle.
        d->file.reset(::CreateFileW(NativePath(d->name).get(),
                                    GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                    FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | DWORD(d->original.flags), nullptr));
        if (d->file.isValid())
            return Status::ok();
        if (::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    const DWORD err = ::GetLastError();
    // With no name, discard() will not delete a file that this object did not create.
    d->name.clear();
    return d->failure(err);
}

Status ReplacementFile::write(const QByteArray &contents)
{
    qint64 done = 0;
    while (done < contents.size()) {
        DWORD n = 0;
        // At most 1 MiB per call: 2500000 bytes go out as 1048576, 1048576 and 402848. A short
        // write is continued from where it stopped, while one of zero bytes is a failure, or the
        // loop would never end.
        const DWORD chunk = DWORD(qMin<qint64>(contents.size() - done, 1 << 20));
        if (!::WriteFile(d->file.get(), contents.constData() + done, chunk, &n, nullptr) || n == 0)
            return d->failure(::GetLastError());
        done += n;
    }
    return Status::ok();
}

Status ReplacementFile::keepAccess()
{
    const KeyStoreSnapshot &original = d->original;
    // Most files have only what their folder gives every new file: then
    // there is nothing to set, and no privilege is needed for it.
    QByteArray given;
    if (!readSecurity(d->file.get(), given) || !sameSecurity(given, original.security)) {
        // A successful applySecurity() is not enough: the result is read back and compared. An
        // empty original has nothing to apply and is refused.
        if (original.security.isEmpty() || !applySecurity(d->file.get(), original.security)
            || !readSecurity(d->file.get(), given) || !sameSecurity(given, original.security))
            return Status::cannotWrite(FileCause::AccessNotKept);
    }
    BY_HANDLE_FILE_INFORMATION information;
    // create() already passed these attributes to CreateFileW(); here they are only checked.
    if (!::GetFileInformationByHandle(d->file.get(), &information)
        || (information.dwFileAttributes & keptAttributes) != original.flags)
        return Status::cannotWrite(FileCause::AttributesNotKept);
    return Status::ok();
}

// The second handle reads past the system's cache, from the disk itself: a
// write that said it succeeded without writing is caught here.
Status ReplacementFile::syncAndVerify(const QByteArray &contents)
{
    // The flush comes first, since the unbuffered reader below must find the data on the disk.
    if (!::FlushFileBuffers(d->file.get()))
        return d->failure(::GetLastError());
    // It must share writing and deletion because d->file is still open with those rights; sharing
    // less would make this open fail.
    const FileHandle reader(::CreateFileW(NativePath(d->name).get(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr));
    if (!reader.isValid())
        return d->failure(::GetLastError());
    // Unbuffered reads take whole sectors into page-aligned memory.
    const DWORD chunk = 1 << 16;
    void *buffer = ::VirtualAlloc(nullptr, chunk, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!buffer)
        return d->failure(::GetLastError());
    QByteArray onDisk;
    DWORD err = ERROR_SUCCESS;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(reader.get(), buffer, chunk, &n, nullptr)) {
            err = ::GetLastError();
            break;
        }
        // Once more bytes than expected have arrived the files differ anyway, so reading stops.
        // Errors leave the loop by break too, so the buffer is freed on each path.
        if (n == 0 || onDisk.size() > contents.size())
            break;
        onDisk.append(static_cast<const char *>(buffer), int(n));
    }
    ::VirtualFree(buffer, 0, MEM_RELEASE);
    if (err != ERROR_SUCCESS)
        return d->failure(err);
    if (onDisk != contents)
        return Status::cannotWrite(FileCause::DiskFault, ERROR_WRITE_FAULT);
    return Status::ok();
}

Status ReplacementFile::putInPlace()
{
    // This handle does not share deletion, so the rename would fail while it is open.
    d->file.reset();
    if (::MoveFileExW(NativePath(d->name).get(), NativePath(d->original.targetPath).get(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        d->name.clear();
        d->inPlace = true;
        return Status::ok();
    }
    // Saved before the probe below, which sets an error of its own.
    const DWORD err = ::GetLastError();
    // Windows may answer access denied for a file that is merely open elsewhere; the probe tells
    // this from a real lack of permission, and the user hears InUse.
    if ((err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
        && heldOpenByAnotherProgram(d->original.targetPath))
        return writeFailureOf(ERROR_SHARING_VIOLATION);
    return d->failure(err);
}

Status ReplacementFile::discard(const Status &failure)
{
    // After a successful rename the name belongs to the key store itself, and with no name nothing
    // was created; either way there is nothing to delete.
    if (d->inPlace || d->name.isEmpty())
        return failure;
    d->file.reset();
    const NativePath native(d->name);
    ::SetFileAttributesW(native.get(), FILE_ATTRIBUTE_NORMAL);
    if (::DeleteFileW(native.get())) {
        d->name.clear();
        return failure;
    }
    // What stays must not open with the new password.
    const FileHandle leftover(::CreateFileW(native.get(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    // Replaces the original failure, as the user has to know about the remaining file. d->name
    // stays set, so another discard() would try again.
    return Status::leftBehind(QFileInfo(d->name).fileName());
}

// NTFS journals the rename itself; there is no folder handle to flush.
void syncDirectory(const QString &) {}

} // namespace keymantle
