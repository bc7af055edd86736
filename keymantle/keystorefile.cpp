#include "keystorefile_p.h"

#include <QFileInfo>
#include <QSaveFile>

namespace keymantle {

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
QString readOnlyFileReason() { return QStringLiteral("el archivo es de solo lectura"); }
QString accessNotKeptReason()
{
    return QStringLiteral("el archivo nuevo no podría conservar el propietario, el grupo o los permisos de acceso "
                          "del actual");
}

namespace {

QString noFileMessage() { return QStringLiteral("No se ha seleccionado ningún archivo P12."); }
QString changedMessage()
{
    return QStringLiteral("El archivo P12 ha cambiado mientras se cambiaba la contraseña, así que no se ha "
                          "modificado. Vuelva a intentarlo.");
}
QString busyMessage()
{
    return QStringLiteral("Otro programa está cambiando este archivo P12 en este momento, así que no se ha "
                          "modificado. Espere a que termine y vuelva a intentarlo.");
}
QString hardLinksMessage()
{
    return QStringLiteral("El archivo P12 tiene más de un nombre en el disco (enlaces duros), y con los otros "
                          "nombres seguiría abriéndose con la contraseña actual, así que no se ha modificado.");
}
QString notConfirmedMessage()
{
    return QStringLiteral("La contraseña se ha cambiado: el archivo P12 ya se abre con la nueva contraseña, pero "
                          "no se pudo volver a leer para comprobarlo.");
}

QString writeFailure(int err, const QString &targetPath, qint64 bytesNeeded)
{
    return cannotWriteMessage(writeFailureReason(err, targetPath, bytesNeeded));
}

} // namespace

bool readKeyStore(const QString &path, KeyStoreSnapshot &snapshot, QString &error)
{
    if (path.isEmpty()) {
        error = noFileMessage();
        return false;
    }
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    const QString target = canonical.isEmpty() ? path : canonical;
    auto lock = std::make_shared<ChangeLock>();
    if (!lock->acquire(target)) {
        error = busyMessage();
        return false;
    }
    if (!readRegularFile(target, snapshot, error))
        return false;
    snapshot.lock = std::move(lock);
    return true;
}

namespace {

// The file as it is now is still the one the snapshot was taken of.
bool unchangedSince(const KeyStoreSnapshot &original, KeyStoreSnapshot &current)
{
    QString readError;
    return readRegularFile(original.targetPath, current, readError) && current.contents == original.contents
        && current.device == original.device && current.inode == original.inode;
}

// Why the file may not be replaced at all, or empty.
QString refusalFor(const KeyStoreSnapshot &current)
{
    if (current.readOnly)
        return cannotWriteMessage(readOnlyFileReason());
    if (current.linkCount > 1)
        return hardLinksMessage();
    return QString();
}

} // namespace

bool replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents, QString &error)
{
    KeyStoreSnapshot current;
    if (!unchangedSince(original, current)) {
        error = changedMessage();
        return false;
    }
    error = refusalFor(current);
    if (!error.isEmpty())
        return false;

    const QString &target = original.targetPath;
    QSaveFile file(original.targetPath);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = writeFailure(lastSystemError(), target, newContents.size());
        return false;
    }
    if (!keepOwnership(file, original)) {
        file.cancelWriting();
        error = cannotWriteMessage(accessNotKeptReason());
        return false;
    }
    if (file.write(newContents) != newContents.size()) {
        const int err = lastSystemError();
        file.cancelWriting();
        error = writeFailure(err, target, newContents.size());
        return false;
    }
    if (!syncData(file)) {
        const int err = lastSystemError();
        file.cancelWriting();
        error = writeFailure(err, target, newContents.size());
        return false;
    }
    // The lock keeps other changes out; this catches programs that do not take it.
    if (!unchangedSince(original, current)) {
        file.cancelWriting();
        error = changedMessage();
        return false;
    }
    error = refusalFor(current);
    if (!error.isEmpty()) {
        file.cancelWriting();
        return false;
    }
    if (original.lock)
        original.lock->releaseBeforeRename();
    if (!file.commit()) {
        error = writeFailure(lastSystemError(), target, newContents.size());
        return false;
    }
    syncDirectory(QFileInfo(target).absolutePath());

    KeyStoreSnapshot written;
    QString readError;
    if (!readRegularFile(original.targetPath, written, readError) || written.contents != newContents) {
        error = notConfirmedMessage();
        return false;
    }
    return true;
}

} // namespace keymantle
