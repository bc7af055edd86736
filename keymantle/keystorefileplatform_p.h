#ifndef KEYMANTLE_KEYSTOREFILEPLATFORM_P_H
#define KEYMANTLE_KEYSTOREFILEPLATFORM_P_H

// What the replacement of a key-store file needs from the operating system;
// one implementation for POSIX, one for Windows.

#include "keystorefile_p.h"

class QSaveFile;

namespace keymantle {

// The advisory lock that every change of one file holds from before it reads
// the file until after it has replaced it, so that two changes never interleave.
class ChangeLock
{
public:
    ChangeLock() = default;
    ~ChangeLock();
    // False when another change holds it. A path that cannot be opened, or is
    // no regular file, is left unlocked and not refused: reading it says why.
    bool acquire(const QString &path);
    // Called just before the new file is renamed over the old one. Windows
    // cannot rename over a file that a handle holds open, so it lets go there;
    // a change that takes the lock meanwhile reads the old file and finds it
    // replaced when it checks again before its own rename.
    void releaseBeforeRename();

private:
    Q_DISABLE_COPY(ChangeLock)
    qintptr m_handle = -1;
};

// Reads a regular file of at most kMaxKeyStoreSize bytes, with what identifies it.
Status readRegularFile(const QString &path, KeyStoreSnapshot &snapshot);
// Gives the new file everything that decides who may open it, as the original
// has it: owner, group, mode, access control list and extended attributes.
// False when any of them cannot be kept.
bool keepOwnership(QSaveFile &file, const KeyStoreSnapshot &original);
bool syncData(QSaveFile &file);
void syncDirectory(const QString &directory);
int lastSystemError();
// Why writing failed; err is the system's error code.
Status writeFailure(int err, const QString &targetPath, qint64 bytesNeeded);

} // namespace keymantle

#endif
