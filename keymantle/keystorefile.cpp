#include "keystorefile_p.h"

#include <QFileInfo>
#include <QSaveFile>

namespace keymantle {

QString notFoundMessage() { return QStringLiteral("No se encuentra el archivo P12 seleccionado; elíjalo de nuevo."); }
QString notRegularMessage()
{
    return QStringLiteral("No se puede abrir la ruta seleccionada: es una carpeta o un dispositivo.");
}
QString tooLargeMessage()
{
    return QStringLiteral("No se puede abrir el archivo: es demasiado grande para ser un archivo P12.");
}
QString cannotReadMessage(const QString &reason)
{
    return QStringLiteral("No se puede leer el archivo: %1.").arg(reason);
}
QString cannotWriteMessage(const QString &reason)
{
    return QStringLiteral("No se ha modificado el archivo: %1.").arg(reason);
}
QString readOnlyFileReason() { return QStringLiteral("es de solo lectura; permita escribir en él"); }
QString accessNotKeptReason()
{
    return QStringLiteral("no podría conservar su propietario, su grupo o sus permisos de acceso");
}

namespace {

QString noFileMessage() { return QStringLiteral("No se ha seleccionado ningún archivo P12."); }
QString changedMessage()
{
    // Someone else's save may have changed the password too: a retry with the same one could mislead.
    return QStringLiteral("No se ha guardado la nueva contraseña: otra ventana o programa cambió el archivo "
                          "mientras tanto y esta ventana no sabe qué contraseña lo abre ahora.");
}
QString busyMessage()
{
    return QStringLiteral("No se ha modificado el archivo: otro programa lo está cambiando ahora; espere a que "
                          "termine.");
}
QString hardLinksMessage()
{
    // Under its other names the file would keep opening with the old password.
    return QStringLiteral("No se ha modificado el archivo: tiene más de un nombre en el disco (enlaces duros) y "
                          "con los otros seguiría abriéndose con la contraseña actual.");
}
QString notConfirmedMessage()
{
    return QStringLiteral("Se ha cambiado la contraseña, pero no se pudo volver a leer el archivo para "
                          "comprobarlo: pruebe a abrirlo con la nueva contraseña.");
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
