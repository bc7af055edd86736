#ifndef KEYMANTLE_KEYSTOREFILE_P_H
#define KEYMANTLE_KEYSTOREFILE_P_H

#include <memory>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

class ChangeLock;

// The bytes of a key-store file as read, and what identifies that version of it
// on disk, so that a later save can refuse to overwrite someone else's change.
// Everything here comes from the open, locked file, never from whatever the
// path names later.
struct KeyStoreSnapshot
{
    QString targetPath; // symbolic links resolved
    QByteArray contents;
    quint64 device = 0;
    quint64 inode = 0;
    uint ownerId = 0;
    uint groupId = 0;
    uint mode = 0; // permission bits with the set-user/group-ID and sticky bits (POSIX)
    quint64 linkCount = 1;
    // No write permission for anyone in the mode, the read-only attribute, or
    // a flag that forbids replacing it: the same answer for every user, root included.
    bool readOnly = false;
    // chattr flags (Linux) or file attributes such as hidden (Windows).
    quint64 flags = 0;
    // Extended attributes with the access ACL and file capabilities (POSIX).
    std::vector<std::pair<QByteArray, QByteArray>> attributes;
    // Owner, group and explicit ACL as a self-relative security descriptor (Windows).
    QByteArray security;
    // Some of the above could not be read: a change could not promise to keep it.
    bool accessUnknown = false;
    // Held from before the read until the snapshot is gone (readKeyStore only).
    std::shared_ptr<ChangeLock> lock;
};

// Reads a key-store file without blocking on FIFOs or devices and without
// reading more than kMaxKeyStoreSize bytes, under a lock that keeps any other
// change of the same file out until the snapshot is destroyed.
Status readKeyStore(const QString &path, KeyStoreSnapshot &snapshot);

// Atomically replaces the file read into original with newContents, unless it
// has changed since, is read-only or has a second hard link. The new file gets
// the original's owner, group, mode, attributes and ACL, or the change is
// refused. The old file stays byte-identical on every failure but two, both
// after the new file is in place: reading it back failed (Status::notConfirmed())
// or found another program's file there (Status::replacedRightAfter()).
Status replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents);

} // namespace keymantle

#endif
