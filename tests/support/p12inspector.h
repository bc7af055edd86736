#ifndef TESTS_SUPPORT_P12INSPECTOR_H
#define TESTS_SUPPORT_P12INSPECTOR_H

#include <QByteArray>
#include <QList>
#include <QString>

// An independent reading of a PKCS#12 file through OpenSSL's own PKCS#12
// API, used to judge what the library wrote.

struct PeerPassword {
    QByteArray bytes;    // as OpenSSL is given it
    bool absent = false; // a NULL password
};

// An encryption or MAC scheme: everything but the random parts, then those.
struct SchemeInfo {
    QByteArray fixed;
    QByteArray salt;
    QByteArray iv;
    long iterations = 0;
    QByteArray algorithm; // the AlgorithmIdentifier's DER (the MAC's digest for a PKCS#12 MAC)
};

struct BagInfo {
    int nid = 0;
    QList<QByteArray> attributes; // each attribute's DER, in file order
    QByteArray content;           // certificate, CRL, key plaintext, secret value...
    QByteArray valueType;         // a secretBag's secret type, as DER
    bool encrypted = false;
    SchemeInfo scheme;
    QByteArray cipherText;
    QList<BagInfo> nested;
};

struct SafeInfo {
    bool encrypted = false;
    SchemeInfo scheme;
    QByteArray cipherText;
    QList<BagInfo> bags;
};

struct P12Info {
    QString problem; // empty when everything opened
    QList<SafeInfo> safes;
    bool hasMac = false;
    bool macVerified = false;
    SchemeInfo mac;
    QByteArray macValue;
    QByteArray authenticatedSafe; // the authSafe's content octets: what a MAC covers
    QList<QByteArray> plaintexts; // every SafeContents, as decrypted
};

// The password as UTF-8, the way OpenSSL 1.1 and later take it.
PeerPassword utf8Password(const QString &password);

P12Info inspectPkcs12(const QByteArray &der, const PeerPassword &password);

// Empty when every part opened and the MAC, if any, verified; else why not.
QString openFailure(const P12Info &info);

// Empty when `after` holds what `before` held under the same schemes, with
// every salt and IV renewed; else the first difference.
QString changeDifference(const P12Info &before, const P12Info &after);

// Empty when `changed` opens in full under `password` and holds what `before`
// held, as changeDifference has it; else what is wrong.
QString changeProblem(const P12Info &before, const QByteArray &changed, const PeerPassword &password);

#endif
