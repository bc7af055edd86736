#ifndef ORVEK_BENCH_FLOOR_H
#define ORVEK_BENCH_FLOOR_H

#include "support/ossl.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

struct BagInfo;
struct SchemeInfo;

namespace benchfiles {

// The work a password change of one file cannot avoid: each encrypted element
// decrypted once with the old password and encrypted once with the new one,
// and the MAC computed with each, straight through OpenSSL, one after another.
class Floor
{
public:
    // Reads the file's elements and parameters, checking them with password.
    bool prepare(const QByteArray &der, const char *password, QString &error);
    bool run(const char *oldPassword, const char *newPassword) const;
    // The same derivations, each on a thread of its own and all started
    // together: what one round costs on this machine, with nothing else.
    bool runAtOnce(const char *oldPassword, const char *newPassword) const;
    int elementCount() const { return int(elements.size()); }

private:
    struct Element
    {
        testsupport::X509AlgorPtr algorithm;
        QByteArray cipherText;
    };

    bool addElement(const SchemeInfo &scheme, const QByteArray &cipherText);
    bool collectBags(const QList<BagInfo> &bags);
    bool computeMac(const char *password, QByteArray &mac) const;
    bool reencrypt(const Element &element, const char *oldPassword,
                   const char *newPassword) const;
    bool crypt(const Element &element, const char *password, bool encrypting) const;

    std::vector<Element> elements;
    std::string macDigest;
    QByteArray macSalt;
    QByteArray macValue;
    int macIterations = 1;
    QByteArray authenticatedData;
};

} // namespace benchfiles

#endif
