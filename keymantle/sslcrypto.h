#ifndef KEYMANTLE_SSLCRYPTO_H
#define KEYMANTLE_SSLCRYPTO_H

#include <QObject>
#include <QString>

namespace keymantle {

// Changes the password of a PKCS#12 key-store file in place, losing nothing.
class SslCrypto : public QObject
{
    Q_OBJECT

public:
    SslCrypto() = default;

    // True only when the file at path now opens with newPassword; otherwise
    // false, the file untouched and error set to one sentence for the user.
    bool changePassword(const QString &path, const QString &currentPassword,
                        const QString &newPassword, QString &error);

private:
    Q_DISABLE_COPY(SslCrypto)
};

} // namespace keymantle

#endif
