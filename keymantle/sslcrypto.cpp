#include "keymantle/sslcrypto.h"

#include <new>

#include <keymantle/private/keystorefile_p.h>
#include <keymantle/private/reprotect_p.h>

namespace keymantle {

bool SslCrypto::changePassword(const QString &path, const QString &currentPassword,
                               const QString &newPassword, QString &error)
{
    KeyStoreSnapshot original;
    QByteArray reprotected;
    Status status;
    // No input may end the program: memory running out before anything is
    // written is one more refusal.
    try {
        status = readKeyStore(path, original);
        if (status.isOk())
            status = reprotect(original.contents, currentPassword, newPassword, reprotected);
    } catch (const std::bad_alloc &) {
        status = Status::outOfMemory();
    }
    if (status.isOk())
        status = replaceKeyStore(original, reprotected);
    m_replacedWithoutCheck = status.kind() == Status::Kind::NotConfirmed;
    if (!status.isOk())
        error = status.message();
    return status.isOk();
}

} // namespace keymantle
