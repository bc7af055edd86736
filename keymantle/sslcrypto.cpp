#include "sslcrypto.h"

#include "keystorefile.h"
#include "reprotect.h"

namespace keymantle {

bool SslCrypto::changePassword(const QString &path, const QString &currentPassword,
                               const QString &newPassword, QString &error)
{
    KeyStoreSnapshot original;
    if (!readKeyStore(path, original, error))
        return false;

    QByteArray reprotected;
    if (!reprotectPkcs12(original.contents, currentPassword, newPassword, reprotected, error))
        return false;

    return replaceKeyStore(original, reprotected, error);
}

} // namespace keymantle
