#include "sslcrypto.h"
#include "reprotect.h"

namespace keymantle {

bool SslCrypto::changePassword(const QString &, const QString &, const QString &, QString &error)
{
    error = QStringLiteral("No se pudo cambiar la contraseña.");
    return false;
}

} // namespace keymantle
