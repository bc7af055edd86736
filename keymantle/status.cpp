/*
 * Turns the outcome of a password change into one Spanish sentence for the user. Refusals of
 * something the program can't handle carry a phrase that message() fits after "este programa no
 * admite", while file errors carry a cause and a system error number that become words only when
 * the message is asked for. The phrases therefore start in lower case and have no full stop.
 * SslCrypto::changePassword passes the finished sentence to its caller.
 */
#include "status_p.h"

namespace keymantle {

namespace {

// 10000001 as "10.000.001"
QString groupedNumber(long long value)
{
    // The sign is kept apart so that it isn't counted as a digit; otherwise -123 would come out as
    // "-.123".
    QString digits = QString::number(value < 0 ? -value : value);
    // Working from the right keeps the remaining positions valid after each insertion. For
    // 10000001 the dots go in at 5 and then 2; the next position, -1, ends the loop. Stopping
    // above 0 avoids a leading dot for 100000.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char('.'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

// Gives the words after the colon in the sentences for CannotRead and CannotWrite. Only a missing
// permission and a disk fault read differently when writing.
QString causeWords(FileCause cause, qint64 systemError, bool writing)
{
    switch (cause) {
    case FileCause::NoPermission:
        return writing ? QStringLiteral("no puede escribir en su carpeta; cópielo a otra")
                       : QStringLiteral("no tiene permiso para leerlo");
    case FileCause::InUse:
        return QStringLiteral("otro programa lo tiene abierto; ciérrelo primero");
    case FileCause::ReadOnlyDisk:
        return QStringLiteral("el disco es de solo lectura; cópielo a otro disco");
    case FileCause::DiskFull:
        return QStringLiteral("el disco está lleno; libere espacio primero");
    case FileCause::DiskFault:
        return writing ? QStringLiteral("ha fallado la escritura en el disco")
                       : QStringLiteral("ha fallado la lectura del disco");
    case FileCause::ReadOnlyFile:
        return QStringLiteral("es de solo lectura; permita escribir en él");
    case FileCause::AccessNotKept:
        return QStringLiteral("no podría conservar su propietario, su grupo o sus permisos de acceso");
    case FileCause::AttributesNotKept:
        return QStringLiteral("no podría conservar sus atributos; cópielo a otro disco");
    // There is no default label, so a compiler that checks switches can point out a cause added
    // without words. The system error number is shown only on this path.
    case FileCause::SystemError:
        break;
    }
    return QStringLiteral("error del sistema número %1").arg(systemError);
}

} // namespace

QString unnamedAlgorithm(const QByteArray &dottedOid)
{
    // The dotted number is shown as it is, so 1.2.3 becomes "algoritmo 1.2.3"; an empty one
    // becomes "algoritmo desconocido".
    return QStringLiteral("algoritmo %1").arg(dottedOid.isEmpty() ? QStringLiteral("desconocido")
                                                                   : QString::fromLatin1(dottedOid));
}

Status Status::tooManyIterations(long long iterations, long long maximum)
{
    // With 10000001 and 10000000 this reads "10.000.001 iteraciones (máximo 10.000.000)".
    return unsupported(
        QStringLiteral("%1 iteraciones (máximo %2)").arg(groupedNumber(iterations), groupedNumber(maximum)));
}

Status Status::tooManyTotalIterations(long long maximum)
{
    return unsupported(QStringLiteral("más de %1 iteraciones en total").arg(groupedNumber(maximum)));
}

Status Status::tooManyEncryptedParts(long long maximum)
{
    return unsupported(QStringLiteral("más de %1 partes cifradas").arg(groupedNumber(maximum)));
}

Status Status::nestingTooDeep(int maximum)
{
    return unsupported(QStringLiteral("grupos de entradas anidados en más de %1 niveles").arg(maximum));
}

Status Status::tooManyAttributes(long long maximum)
{
    return unsupported(QStringLiteral("más de %1 atributos en las entradas cifradas").arg(groupedNumber(maximum)));
}

Status Status::tooManySafes(long long maximum)
{
    return unsupported(QStringLiteral("más de %1 grupos de entradas").arg(groupedNumber(maximum)));
}

Status Status::encryptedPartNotReprotected()
{
    // The verb "sabe" takes its subject, "este programa", from the sentence in message(), so the
    // phrase doesn't stand alone.
    return unsupported(
        QStringLiteral("datos cifrados con contraseña en una parte del archivo que no sabe volver a cifrar"));
}

Status Status::rc2With32EffectiveBits(const QString &algorithm)
{
    return unsupported(QStringLiteral("%1 con 32 bits efectivos").arg(algorithm));
}

Status Status::rc2ParameterVersion(const QString &algorithm, long long version)
{
    // Both values go into one arg() call, which fills the places in a single pass; with chained
    // calls, a "%2" within the algorithm's name would be taken for a place.
    return unsupported(QStringLiteral("%1 con la versión de parámetros %2").arg(algorithm, groupedNumber(version)));
}

// Unsupported rather than damaged: keyLength is OPTIONAL in PBKDF2-params, so the encoding is well
// formed without it.
Status Status::pbmac1WithoutKeyLength() { return unsupported(QStringLiteral("PBMAC1 sin longitud de clave")); }

Status Status::pbmac1KeyShorterThanHmac()
{
    return unsupported(QStringLiteral("clave PBMAC1 más corta que su HMAC"));
}

// Returned by readPbkdf2Parameters when the salt is a valid element but no OCTET STRING.
Status Status::pbkdf2SaltFromElsewhere() { return unsupported(QStringLiteral("PBKDF2 con sal de otra fuente")); }

Status Status::publicKeyEncryption() { return unsupported(QStringLiteral("cifrado con clave pública")); }

Status Status::publicKeySignature() { return unsupported(QStringLiteral("firma con clave pública")); }

Status Status::cannotRead(FileCause cause, qint64 systemError)
{
    Status status(Kind::CannotRead);
    status.m_cause = cause;
    // The number reaches the user only with FileCause::SystemError; the other causes have words of
    // their own.
    status.m_systemError = systemError;
    return status;
}

Status Status::cannotWrite(FileCause cause, qint64 systemError)
{
    // The sentence for this kind says the file was not modified, so it fits only while the
    // original is still in place.
    Status status(Kind::CannotWrite);
    status.m_cause = cause;
    status.m_systemError = systemError;
    return status;
}

QString Status::message() const
{
    switch (m_kind) {
    case Kind::Ok:
        // Success has no sentence; changePassword leaves the caller's error string alone in that
        // case.
        return QString();
    case Kind::Damaged:
        return QStringLiteral("No se puede abrir el archivo: no es un archivo P12 válido o está dañado.");
    case Kind::WrongPassword:
        return QStringLiteral("La contraseña actual no es correcta.");
    case Kind::Unsupported:
        // The full stop is added here, after the detail.
        return QStringLiteral("No se puede cambiar la contraseña: este programa no admite %1.").arg(m_detail);
    case Kind::MixedPasswords:
        return QStringLiteral("No se puede cambiar la contraseña: partes del archivo tienen contraseñas "
                              "distintas.");
    case Kind::NothingProtected:
        return QStringLiteral("No se puede cambiar la contraseña: el archivo no está protegido con ninguna.");
    // These three differ for the program but not for the user: the new file could not be vouched
    // for and the old one stays.
    case Kind::CheckFailed:
    case Kind::EncodingFailed:
    case Kind::RandomFailed:
        return QStringLiteral("No se ha modificado el archivo: no se pudo comprobar el archivo nuevo.");
    case Kind::UntypableNewPassword:
        return QStringLiteral("No se ha modificado el archivo: la contraseña nueva lleva un carácter nulo o "
                              "Unicode incompleto, que ningún programa podría escribir; elija otra.");
    case Kind::TrailingData:
        return QStringLiteral("No se puede cambiar la contraseña: el archivo lleva datos añadidos tras su "
                              "final, que no se podrían conservar.");
    case Kind::UnreadablePart:
        return QStringLiteral("No se puede cambiar la contraseña: una parte cifrada se descifra con la "
                              "contraseña actual, pero su contenido no se puede leer.");
    case Kind::NoFileChosen:
        return QStringLiteral("No se ha seleccionado ningún archivo P12.");
    case Kind::FileNotFound:
        return QStringLiteral("No se encuentra el archivo P12 seleccionado; elíjalo de nuevo.");
    case Kind::NotRegularFile:
        return QStringLiteral("No se puede abrir la ruta seleccionada: es una carpeta o un dispositivo.");
    case Kind::FileTooLarge:
        return QStringLiteral("No se puede abrir el archivo: es demasiado grande para ser un archivo P12.");
    case Kind::CannotRead:
        // The last argument selects the wording for reading; CannotWrite passes true.
        return QStringLiteral("No se puede leer el archivo: %1.").arg(causeWords(m_cause, m_systemError, false));
    case Kind::CannotWrite:
        return QStringLiteral("No se ha modificado el archivo: %1.").arg(causeWords(m_cause, m_systemError, true));
    case Kind::ChangeInProgress:
        return QStringLiteral("No se ha modificado el archivo: otro programa lo está cambiando ahora; espere a "
                              "que termine.");
    case Kind::ChangedMeanwhile:
        // Someone else's save may have changed the password too: a retry with the same one could mislead.
        return QStringLiteral("No se ha guardado la nueva contraseña: otra ventana o programa cambió el archivo "
                              "mientras tanto y esta ventana no sabe qué contraseña lo abre ahora.");
    case Kind::HardLinks:
        // Under its other names the file would keep opening with the old password.
        return QStringLiteral("No se ha modificado el archivo: tiene más de un nombre en el disco (enlaces "
                              "duros) y con los otros seguiría abriéndose con la contraseña actual.");
    // Here the password has been changed, so the text must not claim an untouched file.
    // changePassword still returns false for this kind, and notes it in m_replacedWithoutCheck.
    case Kind::NotConfirmed:
        return QStringLiteral("Se ha cambiado la contraseña, pero no se pudo volver a leer el archivo para "
                              "comprobarlo: pruebe a abrirlo con la nueva contraseña.");
    // The change was made here too, but which password opens the file now depends on what the
    // other program saved, hence the advice to try both.
    case Kind::ReplacedRightAfter:
        return QStringLiteral("Se cambió la contraseña, pero otro programa sustituyó luego el archivo; pruebe "
                              "ambas contraseñas.");
    case Kind::CannotLock:
        return QStringLiteral("No se ha modificado el archivo: su disco no deja reservarlo; cópielo a un disco "
                              "de este equipo.");
    // For this kind the detail is the name of what was left beside the file, not a phrase about
    // something unsupported.
    case Kind::LeftBehind:
        return QStringLiteral("No se ha modificado el archivo, pero quedó «%1» a su lado: bórrelo.").arg(m_detail);
    // The promise of an unmodified file holds because changePassword catches std::bad_alloc only
    // around reading and reprotecting, before replaceKeyStore runs.
    case Kind::OutOfMemory:
        return QStringLiteral("No se ha modificado el archivo: no hay memoria suficiente para cambiar su "
                              "contraseña; cierre otros programas y vuelva a intentarlo.");
    }
    // Each case above returns, so this is reached only by a kind without a case, which then yields
    // an empty message.
    return QString();
}

} // namespace keymantle
