#include <keymantle/private/keystorefileplatform_p.h>

#include <QFileInfo>

namespace keymantle {

Status readKeyStore(const QString &path, KeyStoreSnapshot &snapshot)
{
    if (path.isEmpty())
        return Status::noFileChosen();
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    const QString target = canonical.isEmpty() ? path : canonical;
    auto lock = std::make_shared<ChangeLock>();
    Status status = lock->acquire(target);
    if (!status.isOk())
        return status;
    status = lock->read(target, snapshot);
    if (!status.isOk())
        return status;
    snapshot.lock = std::move(lock);
    return Status::ok();
}

namespace {

bool sameVersion(const KeyStoreSnapshot &original, const KeyStoreSnapshot &current)
{
    return current.contents == original.contents && current.device == original.device
        && current.inode == original.inode && current.ownerId == original.ownerId
        && current.groupId == original.groupId && current.mode == original.mode && current.flags == original.flags
        && current.attributes == original.attributes;
}

// Why the file may not be replaced at all, or ok.
Status refusalFor(const KeyStoreSnapshot &current)
{
    if (current.readOnly)
        return Status::cannotWrite(FileCause::ReadOnlyFile);
    if (current.linkCount > 1)
        return Status::hardLinks();
    return Status::ok();
}

// The file at path is still, byte for byte and name for name, the one the
// snapshot was taken of. A read error is told as one: nothing says it changed.
Status stillTheOriginal(const KeyStoreSnapshot &original, const QString &path)
{
    KeyStoreSnapshot current;
    const Status read = readRegularFile(path, current);
    if (read.kind() == Status::Kind::CannotRead)
        return read;
    if (!read.isOk() || !sameVersion(original, current))
        return Status::changedMeanwhile();
    return refusalFor(current);
}

// Written in full beside the original, with its rights, synced and read back.
Status writeBeside(ReplacementFile &file, const QByteArray &contents)
{
    Status status = file.create(contents.size());
    if (status.isOk())
        status = file.write(contents);
    if (status.isOk())
        status = file.keepAccess();
    if (status.isOk())
        status = file.syncAndVerify(contents);
    return status;
}

// Puts back the locked file as it is now, with what another program did to it.
bool restore(const KeyStoreSnapshot &replaced)
{
    if (replaced.linkCount > 0)
        return replaced.lock->relink(replaced.targetPath);
    ReplacementFile copy(replaced);
    Status status = writeBeside(copy, replaced.contents);
    if (status.isOk())
        status = copy.putInPlace();
    if (status.isOk())
        return true;
    copy.discard(status);
    return false;
}

// Between the last check and the rename, another program may still have
// written the file, chmod-ed it, or linked or moved it elsewhere. The lock is
// on the very file that was renamed over (the check before proved it), so its
// state now shows all of that, and it is put back if so.
Status checkReplaced(const KeyStoreSnapshot &original)
{
    if (!original.lock || !original.lock->isHeld())
        return Status::ok();
    KeyStoreSnapshot replaced;
    replaced.lock = original.lock;
    const bool readable = original.lock->read(original.targetPath, replaced).isOk();
    if (readable && sameVersion(original, replaced) && replaced.linkCount == 0)
        return Status::ok();
    if (!readable || !restore(replaced))
        return Status::notConfirmed();
    return replaced.linkCount > 0 && sameVersion(original, replaced) ? Status::hardLinks()
                                                                      : Status::changedMeanwhile();
}

} // namespace

Status replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents)
{
    Status status = stillTheOriginal(original, original.targetPath);
    if (!status.isOk())
        return status;
    if (original.accessUnknown)
        return Status::cannotWrite(FileCause::AccessNotKept);

    ReplacementFile file(original);
    status = writeBeside(file, newContents);
    // The lock keeps other changes out; this catches programs that do not take it.
    if (status.isOk())
        status = stillTheOriginal(original, original.targetPath);
    if (status.isOk()) {
        if (original.lock)
            original.lock->releaseBeforeRename();
        status = file.putInPlace();
    }
    if (!status.isOk())
        return file.discard(status);
    status = checkReplaced(original);
    if (!status.isOk())
        return status;
    syncDirectory(QFileInfo(original.targetPath).absolutePath());

    KeyStoreSnapshot written;
    if (!readRegularFile(original.targetPath, written).isOk())
        return Status::notConfirmed();
    if (written.contents != newContents)
        return Status::replacedRightAfter();
    return Status::ok();
}

} // namespace keymantle
