#ifndef TESTS_KEYMANTLE_P12INSPECTOR_H
#define TESTS_KEYMANTLE_P12INSPECTOR_H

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
};

struct BagInfo {
    int nid = 0;
    QList<QByteArray> attributes; // each attribute's DER, in file order
    QByteArray content;           // certificate, CRL, key plaintext, secret value...
    bool encrypted = false;
    SchemeInfo scheme;
    QList<BagInfo> nested;
};

struct SafeInfo {
    bool encrypted = false;
    SchemeInfo scheme;
    QList<BagInfo> bags;
};

struct P12Info {
    QString problem; // empty when everything opened
    QList<SafeInfo> safes;
    bool hasMac = false;
    bool macVerified = false;
    SchemeInfo mac;
    QList<QByteArray> plaintexts; // every SafeContents, as decrypted
};

P12Info inspectPkcs12(const QByteArray &der, const PeerPassword &password);

// Strict DER: definite minimal lengths, primitive strings, all the way down.
bool isStrictDer(const QByteArray &der);

#endif
