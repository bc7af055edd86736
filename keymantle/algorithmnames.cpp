/*
 * Builds the Spanish wording for algorithm names and exceeded limits, with large numbers passing
 * through groupedNumber.
 */
#include "algorithmnames.h"

#include <openssl/objects.h>

#include "librarycontext.h"

namespace keymantle {

QString groupedNumber(long long value)
{
    // The sign is set aside first, or -123456 would get a dot right after the minus.
    QString digits = QString::number(value < 0 ? -value : value);
    // Works from the right so that earlier insertions do not shift later positions: 1234567
    // becomes 1234.567, then 1.234.567.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char('.'));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

QString algorithmName(const ASN1_OBJECT *algorithm)
{
    const int nid = OBJ_obj2nid(algorithm);
    if (nid != NID_undef) {
        if (const char *longName = OBJ_nid2ln(nid))
            return QString::fromLatin1(longName);
    }
    // Identifiers OpenSSL has no name for are shown in dotted form, or as unknown when even that
    // is empty.
    const QByteArray oid = dottedOid(algorithm);
    return QStringLiteral("algoritmo %1").arg(oid.isEmpty() ? QStringLiteral("desconocido")
                                                             : QString::fromLatin1(oid));
}

QString iterationsTooHigh(long long iterations, long long maximum)
{
    return QStringLiteral("%1 iteraciones (máximo %2)").arg(groupedNumber(iterations), groupedNumber(maximum));
}

QString totalIterationsTooHigh(long long maximum)
{
    return QStringLiteral("más de %1 iteraciones en total").arg(groupedNumber(maximum));
}

QString encryptedPartNotReprotected()
{
    return QStringLiteral("datos cifrados con contraseña en una parte del archivo que no sabe volver a cifrar");
}

QString encryptedPartsTooMany(long long maximum)
{
    return QStringLiteral("más de %1 partes cifradas").arg(groupedNumber(maximum));
}

QString nestingTooDeep(int maximum)
{
    return QStringLiteral("grupos de entradas anidados en más de %1 niveles").arg(maximum);
}

} // namespace keymantle
