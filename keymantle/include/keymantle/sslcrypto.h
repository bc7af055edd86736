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
    // false, error set to one sentence for the user and the file untouched,
    // with one exception: when the new file is already in place and only
    // reading it back failed, false means it opens with newPassword and could
    // not be checked, and error says so.
    bool changePassword(const QString &path, const QString &currentPassword,
                        const QString &newPassword, QString &error);

    // After changePassword: true for that one false, when the new file is in
    // place and only reading it back failed.
    bool replacedWithoutCheck() const { return m_replacedWithoutCheck; }

private:
    bool m_replacedWithoutCheck = false;

    Q_DISABLE_COPY(SslCrypto)
};

} // namespace keymantle

#endif
