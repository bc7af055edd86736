#include "scriptedcrypto.h"

#include "keymantle/sslcrypto.h"

CryptoScript &cryptoScript()
{
    static CryptoScript script;
    return script;
}

namespace keymantle {

bool SslCrypto::changePassword(const QString &path, const QString &currentPassword,
                               const QString &newPassword, QString &error)
{
    CryptoScript &script = cryptoScript();
    script.calls.append({path, currentPassword, newPassword, error});
    if (script.setsErrorText)
        error = script.errorText;
    return script.result;
}

} // namespace keymantle
