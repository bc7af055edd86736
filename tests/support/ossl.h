#ifndef ORVEK_TESTSUPPORT_OSSL_H
#define ORVEK_TESTSUPPORT_OSSL_H

#include <keymantle/private/opensslptr_p.h>

#include <QByteArray>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// OpenSSL objects as the tests hold them: owned, and encoded to bytes.
namespace testsupport {

using keymantle::OpenSslPtr;
using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertificatePtr = OpenSslPtr<X509, X509_free>;
using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using PrivateKeyInfoPtr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509AlgorPtr = keymantle::X509AlgorPtr;
using X509SigPtr = keymantle::X509SigPtr;

void freeCertificates(STACK_OF(X509) *certificates);
void freeSafes(STACK_OF(PKCS7) *safes);
void freeBags(STACK_OF(PKCS12_SAFEBAG) *bags);
using CertificatesPtr = OpenSslPtr<STACK_OF(X509), freeCertificates>;
using SafesPtr = OpenSslPtr<STACK_OF(PKCS7), freeSafes>;
using BagsPtr = OpenSslPtr<STACK_OF(PKCS12_SAFEBAG), freeBags>;

// The DER of an OpenSSL object through its i2d function; empty on failure.
template <class T, int (*encode)(const T *, unsigned char **)>
QByteArray derOf(const T *object)
{
    unsigned char *out = nullptr;
    const int length = object ? encode(object, &out) : -1;
    QByteArray bytes = length > 0 ? QByteArray(reinterpret_cast<const char *>(out), length) : QByteArray();
    OPENSSL_free(out);
    return bytes;
}

// The value of an OCTET STRING or other string; empty for null.
QByteArray octetsOf(const ASN1_STRING *string);

// The whole of `der` as a PKCS#12 file, or null.
Pkcs12Ptr decodePkcs12(const QByteArray &der);

// The file with its MAC computed again under password by OpenSSL, as if its
// writer had made the change: with the same count and digest unless others
// are given. Empty when the file has no MAC or OpenSSL cannot redo it.
QByteArray withMacRedone(const QByteArray &p12, const QByteArray &password, int iterations = 0,
                         const EVP_MD *digest = nullptr);

} // namespace testsupport

#endif
