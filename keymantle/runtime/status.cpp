/*
 * Turns the outcome of a key-store operation into one Spanish sentence, and builds a list of
 * examples of those sentences. The factories here store a kind with either a finished Spanish
 * phrase or a file cause and the system's error number. message() later picks the sentence by kind
 * and sets the phrase into it; for a file cause the phrase is chosen only then. everyStatus()
 * walks both enums by number and relies on the two addExamples() overloads to answer false past
 * the last enumerator.
 */
#include <keymantle/private/status_p.h>

#include <QLocale>

#include <keymantle/private/keystorelimits_p.h>

namespace keymantle {

namespace {

// 10000001 as "10.000.001", whatever the system's locale
QString groupedNumber(long long value)
{
    return QLocale(QLocale::Spanish, QLocale::Spain).toString(value);
}

// Gives the middle of a sentence: message() puts it after a colon and adds the full stop, so a
// phrase here starts in lower case and ends without one. The writing flag changes the words only
// for NoPermission and DiskFault: a reader without permission is sent to the administrator, a
// writer to another folder.
QString causeWords(FileCause cause, qint64 systemError, bool writing)
{
    switch (cause) {
    case FileCause::NoPermission:
        return writing ? QStringLiteral("no puede escribir en su carpeta; cópielo a otra")
                       : QStringLiteral("no tiene permiso; pida acceso a su administrador");
    case FileCause::InUse:
        return QStringLiteral("otro programa lo tiene abierto; ciérrelo primero");
    case FileCause::ReadOnlyDisk:
        return QStringLiteral("el disco es de solo lectura; cópielo a otro disco");
    case FileCause::DiskFull:
        return QStringLiteral("el disco está lleno; libere espacio primero");
    case FileCause::DiskFault:
        return writing ? QStringLiteral("ha fallado la escritura en el disco; pruebe en otro")
                       : QStringLiteral("ha fallado la lectura del disco; pruebe con una copia");
    case FileCause::ReadOnlyFile:
        return QStringLiteral("quite «Solo lectura» en sus Propiedades");
    case FileCause::AccessNotKept:
        return QStringLiteral("perdería sus permisos; avise a su administrador");
    case FileCause::AttributesNotKept:
        return QStringLiteral("no conservaría sus atributos; cópielo a otro disco");
    case FileCause::SystemError:
        break;
    }
    // Unlike groupedNumber(), arg() with a plain %1 adds no separators: number 4294967295 gives
    // «error del sistema 4294967295».
    return QStringLiteral("error del sistema %1; inténtelo otra vez").arg(systemError);
}

} // namespace

// Makes a phrase fit for unsupported(): 1.2.643.2.2.30.1 ends up in message() as «No admitido:
// algoritmo 1.2.643.2.2.30.1; pida otro P12.» An empty identifier gives «algoritmo desconocido».
QString unnamedAlgorithm(const QByteArray &dottedOid)
{
    return QStringLiteral("algoritmo %1").arg(dottedOid.isEmpty() ? QStringLiteral("desconocido")
                                                                   : QString::fromLatin1(dottedOid));
}

// Only words the two figures; comparing them is the caller's part. With 10000001 and a maximum of
// 10000000 the detail is «10.000.001 iteraciones, máximo 10.000.000».
Status Status::tooManyIterations(long long iterations, long long maximum)
{
    return unsupported(
        QStringLiteral("%1 iteraciones, máximo %2").arg(groupedNumber(iterations), groupedNumber(maximum)));
}

// Takes no actual total, since the phrase says only «más de»: a caller can stop adding up as soon
// as the maximum is passed.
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
    return unsupported(QStringLiteral("entradas anidadas en más de %1 niveles").arg(maximum));
}

Status Status::tooManyAttributes(long long maximum)
{
    return unsupported(QStringLiteral("más de %1 atributos en las entradas cifradas").arg(groupedNumber(maximum)));
}

Status Status::tooManySafes(long long maximum)
{
    return unsupported(QStringLiteral("más de %1 grupos de entradas").arg(groupedNumber(maximum)));
}

// Has the same kind as the other unsupported cases, so kind() does not tell them apart; only the
// detail differs.
Status Status::encryptedPartNotReprotected()
{
    return unsupported(QStringLiteral("una parte cifrada que no sabe volver a cifrar"));
}

Status Status::rc2With32EffectiveBits(const QString &algorithm)
{
    return unsupported(QStringLiteral("%1 con 32 bits efectivos").arg(algorithm));
}

// The two-argument arg() fills both places in one pass, so a percent sign with a digit inside the
// algorithm's name is not taken for a place to fill.
Status Status::rc2ParameterVersion(const QString &algorithm, long long version)
{
    return unsupported(QStringLiteral("%1 con la versión de parámetros %2").arg(algorithm, groupedNumber(version)));
}

Status Status::pbmac1WithoutKeyLength() { return unsupported(QStringLiteral("PBMAC1 sin longitud de clave")); }

Status Status::pbmac1KeyShorterThanHmac()
{
    return unsupported(QStringLiteral("clave PBMAC1 más corta que su HMAC"));
}

Status Status::pbkdf2SaltFromElsewhere() { return unsupported(QStringLiteral("PBKDF2 con sal de otra fuente")); }

Status Status::publicKeyEncryption() { return unsupported(QStringLiteral("cifrado con clave pública")); }

Status Status::publicKeySignature() { return unsupported(QStringLiteral("firma con clave pública")); }

// The constructor takes only a kind and a detail, so cause and number are set afterwards. detail()
// stays empty for this kind, and the cause comes out only through message(). The number is shown
// for SystemError alone; causeWords() ignores it for the other causes.
Status Status::cannotRead(FileCause cause, qint64 systemError)
{
    Status status(Kind::CannotRead);
    status.m_cause = cause;
    status.m_systemError = systemError;
    return status;
}

// Differs from cannotRead() in its kind, which makes message() say that the file was not modified
// and ask causeWords() for the writing variant.
Status Status::cannotWrite(FileCause cause, qint64 systemError)
{
    Status status(Kind::CannotWrite);
    status.m_cause = cause;
    status.m_systemError = systemError;
    return status;
}

// Builds the sentence anew on each call; Ok gives an empty string. m_detail is used for
// Unsupported and LeftBehind, m_cause and m_systemError for CannotRead and CannotWrite. Keep the
// wording in step with the state of the file: NotConfirmed and ReplacedRightAfter arise once the
// new file is in place, so they must say that the password was changed, while «No se ha
// modificado» belongs to failures before that.
QString Status::message() const
{
    switch (m_kind) {
    case Kind::Ok:
        return QString();
    case Kind::Damaged:
        return QStringLiteral("El archivo no es un P12 válido o está dañado; elija otro o una copia.");
    case Kind::WrongPassword:
        return QStringLiteral("La contraseña actual no es correcta.");
    case Kind::Unsupported:
        // The detail must read well between the colon and the semicolon: nestingTooDeep(8) gives
        // «No admitido: entradas anidadas en más de 8 niveles; pida otro P12.»
        return QStringLiteral("No admitido: %1; pida otro P12.").arg(m_detail);
    case Kind::MixedPasswords:
        return QStringLiteral("Partes del archivo tienen contraseñas distintas; pida otro P12.");
    case Kind::NothingProtected:
        return QStringLiteral("El archivo no está protegido con ninguna contraseña; pida otro P12.");
    // These three share a sentence because the user can do the same about each; kind() still tells
    // them apart.
    case Kind::CheckFailed:
    case Kind::EncodingFailed:
    case Kind::RandomFailed:
        return QStringLiteral("No se ha modificado el archivo: no se pudo comprobar el nuevo; inténtelo otra vez.");
    case Kind::UntypableNewPassword:
        return QStringLiteral("La nueva contraseña lleva un carácter que no se puede escribir; elija otra.");
    case Kind::TrailingData:
        return QStringLiteral("El archivo lleva datos añadidos al final; pida otro P12.");
    case Kind::UnreadablePart:
        return QStringLiteral("Una parte del archivo no se puede leer; pida otro P12.");
    case Kind::NoFileChosen:
        return QStringLiteral("No se ha elegido ningún archivo P12; elíjalo con el botón «...».");
    case Kind::FileNotFound:
        return QStringLiteral("No se encuentra el archivo P12 seleccionado; elíjalo de nuevo.");
    case Kind::NotRegularFile:
        return QStringLiteral("La ruta elegida es una carpeta o un dispositivo; elija un archivo P12.");
    case Kind::FileTooLarge:
        return QStringLiteral("El archivo es demasiado grande para ser un P12; elija el correcto.");
    case Kind::CannotRead:
        // For InUse this reads «No se puede leer el archivo: otro programa lo tiene abierto;
        // ciérrelo primero.»
        return QStringLiteral("No se puede leer el archivo: %1.").arg(causeWords(m_cause, m_systemError, false));
    case Kind::CannotWrite:
        return QStringLiteral("No se ha modificado el archivo: %1.").arg(causeWords(m_cause, m_systemError, true));
    case Kind::ChangeInProgress:
        return QStringLiteral("Otro programa está cambiando el archivo; espere a que termine.");
    case Kind::ChangedMeanwhile:
        // Someone else's save may have changed the password too: a retry with the same one could mislead.
        return QStringLiteral("Otro programa cambió el archivo a la vez; pruebe qué contraseña lo abre.");
    case Kind::HardLinks:
        // Under its other names the file would keep opening with the old password.
        return QStringLiteral("No se ha cambiado: el archivo tiene otros nombres (enlaces); cambie una copia.");
    case Kind::NotConfirmed:
        return QStringLiteral("Contraseña cambiada, pero sin comprobar: pruebe a abrirlo con la nueva.");
    case Kind::ReplacedRightAfter:
        return QStringLiteral("Contraseña cambiada, pero otro programa reemplazó el archivo; pruebe ambas.");
    case Kind::CannotLock:
        return QStringLiteral("No se ha modificado: su disco no deja reservar el archivo; cópielo a este equipo.");
    case Kind::LeftBehind:
        // Here the detail is a file name, not a description of something unsupported, so detail()
        // returns that name for this kind.
        return QStringLiteral("Nada cambió, pero quedó «%1» a su lado: bórrelo.").arg(m_detail);
    case Kind::OutOfMemory:
        return QStringLiteral("No se ha modificado el archivo: falta memoria; cierre otros programas.");
    }
    // Reached only by a kind that has no case above. Its empty text looks the same as that of Ok,
    // so a new kind needs its own sentence.
    return QString();
}

namespace {

// The switches name every enumerator and have no default: -Wswitch points at
// one added without its example. Past the last one they answer false.
bool addExamples(FileCause cause, std::vector<StatusExample> &out)
{
    // Adds both directions for a cause, even where causeWords() gives the same phrase, because
    // message() sets it into a different sentence for each. Answering true lets each case be a
    // single return.
    const auto add = [&out, cause](const char *reading, const char *writing) {
        // The widest number a system gives: a Windows error code.
        const qint64 systemError = cause == FileCause::SystemError ? 4294967295LL : 0;
        out.push_back({reading, Status::cannotRead(cause, systemError)});
        out.push_back({writing, Status::cannotWrite(cause, systemError)});
        return true;
    };
    switch (cause) {
    case FileCause::NoPermission:
        return add("read, no permission", "write, no permission");
    case FileCause::InUse:
        return add("read, in use", "write, in use");
    case FileCause::ReadOnlyDisk:
        return add("read, read-only disk", "write, read-only disk");
    case FileCause::DiskFull:
        return add("read, disk full", "write, disk full");
    case FileCause::DiskFault:
        return add("read, disk fault", "write, disk fault");
    case FileCause::ReadOnlyFile:
        return add("read, read-only file", "write, read-only file");
    case FileCause::AccessNotKept:
        return add("read, access not kept", "write, access not kept");
    case FileCause::SystemError:
        return add("read, system error", "write, system error");
    case FileCause::AttributesNotKept:
        return add("read, attributes not kept", "write, attributes not kept");
    }
    // The causes run from 0 to 8, so FileCause(9) lands here and ends the loop in everyStatus().
    return false;
}

// Chosen over the overload above by the type to which everyStatus() casts its counter. Every
// enumerator must answer true, even one that adds nothing: false means the end of the enum and
// would drop all the kinds after it.
bool addExamples(Status::Kind kind, std::vector<StatusExample> &out)
{
    using Kind = Status::Kind;
    // The parameter type is spelled out because a generic lambda cannot deduce one from a braced
    // list. The examples are copied into out, as the list's own array ends with the call; their
    // names point to string literals, which last as long as the program.
    const auto add = [&out](std::initializer_list<StatusExample> examples) {
        out.insert(out.end(), examples);
        return true;
    };
    switch (kind) {
    case Kind::Ok:
        // Success has no sentence to show. Being kind 0, it would leave the list without examples
        // of any kind if it answered false.
        return true;
    case Kind::Damaged:
        return add({{"damaged", Status::damaged()}});
    case Kind::WrongPassword:
        return add({{"wrong password", Status::wrongPassword()}});
    case Kind::Unsupported:
        return add({{"unsupported algorithm", Status::unsupported(QStringLiteral("GOST R 34.11-94"))},
                    {"unnamed algorithm", Status::unsupported(unnamedAlgorithm("1.2.643.2.2.30.1"))},
                    {"too many iterations", Status::tooManyIterations(2147483647, kMaxIterations)},
                    {"too many iterations in all", Status::tooManyTotalIterations(kMaxTotalIterations)},
                    {"too many encrypted parts",
                     Status::tooManyEncryptedParts(static_cast<long long>(kMaxEncryptedParts))},
                    {"nesting too deep", Status::nestingTooDeep(kMaxNesting)},
                    {"too many attributes", Status::tooManyAttributes(static_cast<long long>(kMaxCopiedAttributes))},
                    {"too many safes", Status::tooManySafes(static_cast<long long>(kMaxSafes))},
                    {"encrypted part not re-protected", Status::encryptedPartNotReprotected()},
                    {"RC2 with 32 effective bits", Status::rc2With32EffectiveBits(QStringLiteral("rc2-cbc"))},
                    {"RC2 parameter version", Status::rc2ParameterVersion(QStringLiteral("rc2-cbc"), 2147483647)},
                    {"PBMAC1 without key length", Status::pbmac1WithoutKeyLength()},
                    {"PBMAC1 key shorter than its HMAC", Status::pbmac1KeyShorterThanHmac()},
                    {"PBKDF2 salt from elsewhere", Status::pbkdf2SaltFromElsewhere()},
                    {"public-key encryption", Status::publicKeyEncryption()},
                    {"public-key signature", Status::publicKeySignature()}});
    case Kind::MixedPasswords:
        return add({{"mixed passwords", Status::mixedPasswords()}});
    case Kind::NothingProtected:
        return add({{"nothing protected", Status::nothingProtected()}});
    case Kind::CheckFailed:
        return add({{"check failed", Status::checkFailed()}});
    case Kind::EncodingFailed:
        return add({{"encoding failed", Status::encodingFailed()}});
    case Kind::RandomFailed:
        return add({{"random failed", Status::randomFailed()}});
    case Kind::UntypableNewPassword:
        return add({{"untypable new password", Status::untypableNewPassword()}});
    case Kind::TrailingData:
        return add({{"trailing data", Status::trailingData()}});
    case Kind::UnreadablePart:
        return add({{"unreadable part", Status::unreadablePart()}});
    case Kind::NoFileChosen:
        return add({{"no file chosen", Status::noFileChosen()}});
    case Kind::FileNotFound:
        return add({{"file not found", Status::fileNotFound()}});
    case Kind::NotRegularFile:
        return add({{"not a regular file", Status::notRegularFile()}});
    case Kind::FileTooLarge:
        return add({{"file too large", Status::fileTooLarge()}});
    case Kind::CannotRead:
    case Kind::CannotWrite:
        // Both come with each cause, below.
        return true;
    case Kind::ChangeInProgress:
        return add({{"change in progress", Status::changeInProgress()}});
    case Kind::ChangedMeanwhile:
        return add({{"changed meanwhile", Status::changedMeanwhile()}});
    case Kind::HardLinks:
        return add({{"hard links", Status::hardLinks()}});
    case Kind::NotConfirmed:
        return add({{"not confirmed", Status::notConfirmed()}});
    case Kind::OutOfMemory:
        return add({{"out of memory", Status::outOfMemory()}});
    case Kind::ReplacedRightAfter:
        return add({{"replaced right after", Status::replacedRightAfter()}});
    case Kind::CannotLock:
        return add({{"cannot lock", Status::cannotLock()}});
    case Kind::LeftBehind:
        // The new file's name is the original's and six random characters; a
        // longer name than this one shows whole only in the line's tool tip.
        return add({{"left behind", Status::leftBehind(QStringLiteral("mi-certificado.p12.a1B2c3"))}});
    }
    // OutOfMemory is 25, the last kind, so Status::Kind(26) gets here.
    return false;
}

} // namespace

// Any int may be cast to these enums, since int is their underlying type, so counting past the end
// is well defined. The enumerators must stay consecutive from 0: an explicit value that left a gap
// would answer false there and cut the list short without an error.
std::vector<StatusExample> everyStatus()
{
    std::vector<StatusExample> all;
    // The condition does the work and the body stays empty. Kinds 0 to 25 add 38 examples: 16 for
    // Unsupported, none for Ok, CannotRead and CannotWrite, and one for each of the other 22.
    for (int kind = 0; addExamples(Status::Kind(kind), all); ++kind) {
    }
    // Supplies the CannotRead and CannotWrite examples that the first loop passed over: nine
    // causes, reading before writing, make 18 more and 56 in all.
    for (int cause = 0; addExamples(FileCause(cause), all); ++cause) {
    }
    return all;
}

} // namespace keymantle
