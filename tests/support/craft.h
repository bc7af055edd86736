#ifndef HOSTILE_CRAFT_H
#define HOSTILE_CRAFT_H

#include <QByteArray>
#include <QList>
#include <QString>

// PKCS#12 pieces (RFC 7292) assembled by hand, so that tests can make files
// no honest tool would write.
namespace craft {

QByteArray attribute(const char *oid, const QList<QByteArray> &values);
QByteArray friendlyName(const QString &name);

QByteArray certificateBag(const QByteArray &certificate, const QList<QByteArray> &attributes = {});
QByteArray shroudedKeyBag(const QByteArray &encryptedKeyInfo, const QList<QByteArray> &attributes = {});
QByteArray nestedBag(const QByteArray &safeContents);
// secretBag (RFC 7292 4.2.5) holding a SecretBag of the given type and value.
QByteArray secretBag(const char *secretTypeOid, const QByteArray &secretValue,
                     const QList<QByteArray> &attributes = {});
// A bag of any type, with its value as given.
QByteArray anyBag(const char *bagOid, const QByteArray &value, const QList<QByteArray> &attributes = {});
QByteArray safeContents(const QList<QByteArray> &bags);

QByteArray dataSafe(const QByteArray &safeContents);
QByteArray encryptedSafe(const QByteArray &algorithm, const QByteArray &ciphertext);
QByteArray authenticatedSafe(const QList<QByteArray> &safes);

// pbeWithSHAAnd3-KeyTripleDES-CBC and PBES2 (PBKDF2, AES-256-CBC) parameters
// with any iteration count, as its DER INTEGER.
QByteArray pbes1Algorithm(const QByteArray &iterations);
QByteArray pbes2Algorithm(const QByteArray &iterations);
QByteArray encryptedKeyInfo(const QByteArray &algorithm, const QByteArray &ciphertext);

// PBES2 (PBKDF2 with HMAC-SHA256, RC2-CBC) with no keyLength: the key is as
// long as the effective bits that rc2Version names (160: 40 bits).
QByteArray pbes2Rc2Algorithm(int rc2Version);
// Encrypts or decrypts any bytes with OpenSSL under the algorithm given as DER;
// empty on failure.
QByteArray pbeEncrypt(const QByteArray &algorithm, const QByteArray &plaintext, const QString &password);
QByteArray pbeDecrypt(const QByteArray &algorithm, const QByteArray &ciphertext, const QString &password);

// A real PKCS#8 encryption of the key, made by OpenSSL (PBES1, 3DES).
QByteArray encryptKey(const QByteArray &pkcs8, const QString &password, int iterations);

// The whole file, with a correct SHA-1 MAC under password.
QByteArray pfx(const QByteArray &authenticatedSafe, const QString &password, int macIterations = 1);
// The whole file with MAC data as given (its MAC need not be right).
QByteArray pfxWithMacData(const QByteArray &authenticatedSafe, const QByteArray &macData);
QByteArray macData(const QByteArray &mac, const QByteArray &salt, const QByteArray &iterations);

} // namespace craft

#endif
