#include "keymantle/sslcrypto.h"

#include "keystorefile_p.h"
#include "reprotect_p.h"

namespace keymantle {

bool SslCrypto::changePassword(const QString &path, const QString &currentPassword,
                               const QString &newPassword, QString &error)
{
    KeyStoreSnapshot original;
    Status status = readKeyStore(path, original);
    QByteArray reprotected;
    if (status.isOk())
        status = reprotect(original.contents, currentPassword, newPassword, reprotected);
    if (status.isOk())
        status = replaceKeyStore(original, reprotected);
    m_replacedWithoutCheck = status.kind() == Status::Kind::NotConfirmed;
    if (!status.isOk())
        error = status.message();
    return status.isOk();
}

} // namespace keymantle
