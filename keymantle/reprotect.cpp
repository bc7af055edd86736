/*
 * Refuses every request: empties the output, sets a Spanish error sentence and returns false.
 */
#include "reprotect.h"

namespace keymantle {

bool reprotectPkcs12(const QByteArray &, const QString &, const QString &,
                     QByteArray &output, QString &error)
{
    output.clear();
    error = QStringLiteral("Este tipo de protección no es compatible.");
    return false;
}

} // namespace keymantle
