#ifndef KEYMANTLE_PKCS12LAYOUT_P_H
#define KEYMANTLE_PKCS12LAYOUT_P_H

#include <cstdint>

#include <QByteArray>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "pkcs12asn1_p.h"
#include "secretbytes_p.h"

// The outer layers of a new file, assembled in place rather than through
// OpenSSL's templates, which would copy their large contents twice more each.
namespace keymantle {

// The identifier and length octets of a definite-length element.
struct DerHeader {
    unsigned char bytes[16];
    std::size_t size = 0;
};

bool derHeader(bool constructed, std::size_t length, int tag, int xclass, DerHeader &out);
bool appendDerHeader(SecretBytes &out, bool constructed, std::size_t length, int tag,
                     int xclass = V_ASN1_UNIVERSAL);

// ContentInfo ::= SEQUENCE { data, [0] EXPLICIT OCTET STRING }, around a SafeContents.
bool dataContentInfo(const SecretBytes &safeContents, SecretBytes &der);

// ContentInfo { encryptedData, [0] EXPLICIT EncryptedData ::= SEQUENCE { version INTEGER,
// EncryptedContentInfo ::= SEQUENCE { data, algorithm, [0] IMPLICIT OCTET STRING } } }
bool encryptedDataContentInfo(int64_t version, const X509_ALGOR *algorithm, const QByteArray &ciphertext,
                              SecretBytes &der);

// PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData MacData OPTIONAL },
// its authSafe holding `authSafe` as the octets of its data.
bool pfxDer(int64_t version, const SecretBytes &authSafe, const KM_MAC_DATA *macData, QByteArray &out);

} // namespace keymantle

#endif
