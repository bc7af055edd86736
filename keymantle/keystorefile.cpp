/*
 * Reads a key store together with a lock on it, and later replaces it only if it is still the file
 * that was read. readKeyStore() leaves the lock in the snapshot, which the caller hands to
 * replaceKeyStore(). That compares the file with the snapshot both before writing a temporary file
 * and again just before committing it, then reads the result back.
 */
#include "keystorefileplatform_p.h"

#include <QFileInfo>
#include <QSaveFile>

namespace keymantle {

Status readKeyStore(const QString &path, KeyStoreSnapshot &snapshot)
{
    if (path.isEmpty())
        return Status::noFileChosen();
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    // Links are resolved here because readRegularFile() refuses them. The canonical path of a
    // missing file is empty, so the given path is kept.
    const QString target = canonical.isEmpty() ? path : canonical;
    auto lock = std::make_shared<ChangeLock>();
    if (!lock->acquire(target))
        return Status::changeInProgress();
    const Status status = readRegularFile(target, snapshot);
    if (!status.isOk())
        return status;
    // From here the lock lives as long as the snapshot shares it; the earlier returns destroy it.
    snapshot.lock = std::move(lock);
    return Status::ok();
}

namespace {

// The file as it is now is still the one the snapshot was taken of.
bool unchangedSince(const KeyStoreSnapshot &original, KeyStoreSnapshot &current)
{
    // An identical copy put in its place still counts as changed, because its inode differs.
    return readRegularFile(original.targetPath, current).isOk() && current.contents == original.contents
        && current.device == original.device && current.inode == original.inode;
}

// Why the file may not be replaced at all, or ok.
Status refusalFor(const KeyStoreSnapshot &current)
{
    if (current.readOnly)
        return Status::cannotWrite(FileCause::ReadOnlyFile);
    // A rename replaces one name only; the other links would keep the old contents.
    if (current.linkCount > 1)
        return Status::hardLinks();
    return Status::ok();
}

} // namespace

Status replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents)
{
    KeyStoreSnapshot current;
    if (!unchangedSince(original, current))
        return Status::changedMeanwhile();
    Status refusal = refusalFor(current);
    if (!refusal.isOk())
        return refusal;

    const QString &target = original.targetPath;
    QSaveFile file(original.targetPath);
    // Without this, open() could fall back to overwriting the original directly.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return writeFailure(lastSystemError(), target, newContents.size());
    if (!keepOwnership(file, original)) {
        file.cancelWriting();
        return Status::cannotWrite(FileCause::AccessNotKept);
    }
    if (file.write(newContents) != newContents.size()) {
        // Fetched before cancelWriting(), whose own system calls could overwrite it.
        const int err = lastSystemError();
        file.cancelWriting();
        return writeFailure(err, target, newContents.size());
    }
    if (!syncData(file)) {
        const int err = lastSystemError();
        file.cancelWriting();
        return writeFailure(err, target, newContents.size());
    }
    // The lock keeps other changes out; this catches programs that do not take it.
    if (!unchangedSince(original, current)) {
        file.cancelWriting();
        return Status::changedMeanwhile();
    }
    refusal = refusalFor(current);
    if (!refusal.isOk()) {
        file.cancelWriting();
        return refusal;
    }
    if (original.lock)
        original.lock->releaseBeforeRename();
    if (!file.commit())
        return writeFailure(lastSystemError(), target, newContents.size());
    syncDirectory(QFileInfo(target).absolutePath());

    KeyStoreSnapshot written;
    // The new file is already in place, so this is not reported as a failed write.
    if (!readRegularFile(original.targetPath, written).isOk() || written.contents != newContents)
        return Status::notConfirmed();
    return Status::ok();
}

} // namespace keymantle
