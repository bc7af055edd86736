#ifndef KEYMANTLE_KEYSTOREFILE_P_H
#define KEYMANTLE_KEYSTOREFILE_P_H

#include <memory>

#include <QByteArray>
#include <QString>

#include "keystorelimits_p.h"
#include "status_p.h"

namespace keymantle {

class ChangeLock;

// The bytes of a key-store file as read, and what identifies that version of it
// on disk, so that a later save can refuse to overwrite someone else's change.
struct KeyStoreSnapshot
{
    QString targetPath; // symbolic links resolved
    QByteArray contents;
    quint64 device = 0;
    quint64 inode = 0;
    uint ownerId = 0;
    uint groupId = 0;
    quint64 linkCount = 1;
    // No write permission for anyone in the mode, or the read-only attribute:
    // the same answer for every user, root included.
    bool readOnly = false;
    // Held from before the read until the snapshot is gone (readKeyStore only).
    std::shared_ptr<ChangeLock> lock;
};

// Reads a key-store file without blocking on FIFOs or devices and without
// reading more than kMaxKeyStoreSize bytes, under a lock that keeps any other
// change of the same file out until the snapshot is destroyed.
Status readKeyStore(const QString &path, KeyStoreSnapshot &snapshot);

// Atomically replaces the file read into original with newContents, unless it
// has changed since, is read-only or has a second hard link. The old file stays
// byte-identical on every failure but one: when the new file is in place and
// only reading it back failed, it returns Status::notConfirmed(): the file now
// opens with the new contents' password, and the check could not be made.
Status replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents);

} // namespace keymantle

#endif
