#ifndef KEYMANTLE_KEYSTOREFILEPLATFORM_P_H
#define KEYMANTLE_KEYSTOREFILEPLATFORM_P_H

// What the replacement of a key-store file needs from the operating system;
// one implementation for POSIX, one for Windows.

#include <memory>

#include <keymantle/private/keystorefile_p.h>

namespace keymantle {

// The advisory lock that every change of one file holds from before it reads
// the file until after it has replaced it, so that two changes never interleave.
class ChangeLock
{
public:
    ChangeLock() = default;
    ~ChangeLock();
    // Opens the path only once it is known to be a regular file, and locks
    // what it opened. changeInProgress() when another change holds it; any
    // other failure is a refusal too, never a change without the lock.
    Status acquire(const QString &path);
    // Reads the locked file itself, whatever the path names by now.
    Status read(const QString &path, KeyStoreSnapshot &snapshot) const;
    // Called just before the new file is renamed over the old one. Windows
    // cannot rename over a file that a handle holds open, so it lets go there;
    // a change that takes the lock meanwhile reads the old file and finds it
    // replaced when it checks again before its own rename.
    void releaseBeforeRename();
    // Gives the locked file back its name at path, once something else was
    // renamed over it while it kept another name.
    bool relink(const QString &path) const;
    bool isHeld() const { return m_handle != -1; }

private:
    Q_DISABLE_COPY(ChangeLock)
    qintptr m_handle = -1;
};

// Reads the regular file at path, with what identifies it. A symbolic link or
// reparse point at path itself is not followed: it is no regular file.
Status readRegularFile(const QString &path, KeyStoreSnapshot &snapshot);

// The new file, written beside the original until it takes its place.
class ReplacementFile
{
public:
    explicit ReplacementFile(const KeyStoreSnapshot &original);
    ~ReplacementFile();
    // Refuses a folder that would not let the original be replaced.
    Status create(qint64 size);
    Status write(const QByteArray &contents);
    // Owner, group, mode, attributes and ACL of the snapshot, applied and read back.
    Status keepAccess();
    // Synced, then read back from the disk itself.
    Status syncAndVerify(const QByteArray &contents);
    // Renames the new file over the original.
    Status putInPlace();
    // After a failure: removes what was written, and says so if it cannot.
    Status discard(const Status &failure);

private:
    Q_DISABLE_COPY(ReplacementFile)
    struct Private;
    std::unique_ptr<Private> d;
};

void syncDirectory(const QString &directory);

} // namespace keymantle

#endif
