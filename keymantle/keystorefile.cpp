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

namespace {

QString noFileMessage() { return QStringLiteral("No se ha seleccionado ningún archivo P12."); }
QString changedMessage()
{
    // Someone else's save may have changed the password too: a retry with the same one could mislead.
    return QStringLiteral("No se ha guardado la nueva contraseña: otra ventana o programa cambió el archivo "
                          "mientras tanto y esta ventana no sabe qué contraseña lo abre ahora.");
}
QString notConfirmedMessage()
{
    return QStringLiteral("Se ha guardado el archivo, pero sin poder comprobarlo: pruebe a abrirlo con la "
                          "nueva contraseña.");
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
    const QString target = info.canonicalFilePath();
    return readRegularFile(target.isEmpty() ? path : target, snapshot, error);
}

bool replaceKeyStore(const KeyStoreSnapshot &original, const QByteArray &newContents, QString &error)
{
    KeyStoreSnapshot current;
    QString readError;
    if (!readRegularFile(original.targetPath, current, readError) || current.contents != original.contents
        || current.device != original.device || current.inode != original.inode) {
        error = changedMessage();
        return false;
    }
    if (!isWritableFile(original.targetPath)) {
        error = cannotWriteMessage(readOnlyFileReason());
        return false;
    }

    const QString &target = original.targetPath;
    QSaveFile file(original.targetPath);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        error = writeFailure(lastSystemError(), target, newContents.size());
        return false;
    }
    keepOwnership(file, original);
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
    if (!file.commit()) {
        error = writeFailure(lastSystemError(), target, newContents.size());
        return false;
    }
    syncDirectory(QFileInfo(target).absolutePath());

    KeyStoreSnapshot written;
    if (!readRegularFile(original.targetPath, written, readError) || written.contents != newContents) {
        error = notConfirmedMessage();
        return false;
    }
    return true;
}

} // namespace keymantle
