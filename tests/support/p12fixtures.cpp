/*
 * Makes test keys, certificates and PKCS#12 files through OpenSSL. The usual path is generateKey,
 * then issueCertificate, then one of the two file makers, all with the same library context.
 * makePkcs12 lets OpenSSL lay out the file and adds the MAC separately; makePkcs12WithoutMac
 * builds bags and safes one by one, so that each part can have its own cipher, count and password.
 * Failures come back as empty results, with OpenSSL's error queue cleared.
 */
#include "support/p12fixtures.h"

#include <QList>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

namespace p12fixtures {

namespace {

using Digest = testsupport::OpenSslPtr<EVP_MD, EVP_MD_free>;
using Name = testsupport::OpenSslPtr<X509_NAME, X509_NAME_free>;
using Pkcs12 = testsupport::Pkcs12Ptr;

Name nameFrom(const char *text)
{
    Name name(X509_NAME_new());
    // Splits at each comma, so a value cannot contain one. Only the first equals sign separates,
    // so "CN=a=b" gives CN the value "a=b".
    for (const QByteArray &part : QByteArray(text).split(',')) {
        const int equals = part.indexOf('=');
        const QByteArray value = part.mid(equals + 1);
        // Below 1 means that the equals sign is missing or has nothing before it; either one fails
        // the whole name.
        if (!name || equals < 1
            || !X509_NAME_add_entry_by_txt(name.get(), part.left(equals).constData(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char *>(value.constData()),
                                           value.size(), -1, 0))
            return Name(nullptr);
    }
    return name;
}

} // namespace

Key generateKey(const char *type, OSSL_LIB_CTX *context)
{
    // Any type other than "RSA" gives a P-256 key, a misspelt one too. The size goes through
    // variable arguments, where nothing converts it, so the cast to size_t is needed.
    EVP_PKEY *key = qstrcmp(type, "RSA") == 0 ? EVP_PKEY_Q_keygen(context, nullptr, "RSA", size_t(2048))
                                             : EVP_PKEY_Q_keygen(context, nullptr, "EC", "P-256");
    ERR_clear_error();
    return Key(key);
}

Certificate issueCertificate(const char *subject, EVP_PKEY *subjectKey, const X509 *issuer, EVP_PKEY *issuerKey,
                             long serial, OSSL_LIB_CTX *context)
{
    Certificate cert(X509_new_ex(context, nullptr));
    const Name name = nameFrom(subject);
    const Digest sha256(EVP_MD_fetch(context, "SHA256", nullptr));
    // Stops at the first failure. Signing has to come last, because the signature covers all the
    // fields set before it.
    const bool ok = cert && name && sha256 && X509_set_version(cert.get(), X509_VERSION_3)
        && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial)
        && X509_set_subject_name(cert.get(), name.get())
        && X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get())
        && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
        && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600)
        && X509_set_pubkey(cert.get(), subjectKey) && X509_sign(cert.get(), issuerKey, sha256.get()) > 0;
    ERR_clear_error();
    if (!ok)
        cert.reset();
    return cert;
}

QByteArray makePkcs12(const char *password, const char *friendlyName, EVP_PKEY *key, X509 *certificate,
                      STACK_OF(X509) *chain, const Protection &protection, OSSL_LIB_CTX *context)
{
    // No MAC from PKCS12_create_ex (-1): it is set below with the digest asked for.
    Pkcs12 p12(PKCS12_create_ex(password, friendlyName, key, certificate, chain, protection.keyCipher,
                                protection.certCipher, protection.iterations, -1, 0, context, nullptr));
    Digest digest(protection.macDigest ? EVP_MD_fetch(context, protection.macDigest, nullptr) : nullptr);
    // A null digest is accepted only when none was named. Otherwise a failed fetch would quietly
    // give a file with OpenSSL's default digest.
    bool ok = p12 && (digest || !protection.macDigest);
    // The -1 has OpenSSL measure the password as a C string, and the null salt has it draw a
    // random one.
    if (ok && protection.macIterations >= 0)
        ok = PKCS12_set_mac(p12.get(), password, -1, nullptr, 0, protection.macIterations, digest.get()) == 1;
    unsigned char *out = nullptr;
    // With out null, i2d allocates the buffer itself, so it has to be freed below once its bytes
    // are copied.
    const int length = ok ? i2d_PKCS12(p12.get(), &out) : -1;
    const QByteArray der = length > 0 ? QByteArray(reinterpret_cast<const char *>(out), length) : QByteArray();
    OPENSSL_free(out);
    ERR_clear_error();
    return der;
}

QByteArray makePkcs12WithoutMac(const char *password, EVP_PKEY *key, X509 *certificate, const QList<Part> &keys,
                                const Part &certificates, OSSL_LIB_CTX *context)
{
    // The stacks are created up front because OpenSSL then adds to them in place. The plain
    // pointers passed by address below stay equal to the owned ones, and everything is freed on
    // return, even after a failure halfway.
    testsupport::BagsPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
    testsupport::BagsPtr certificateBags(sk_PKCS12_SAFEBAG_new_null());
    testsupport::SafesPtr safes(sk_PKCS7_new_null());
    bool ok = keyBags && certificateBags && safes;
    for (int i = 0; ok && i < keys.size(); ++i) {
        STACK_OF(PKCS12_SAFEBAG) *bags = keyBags.get();
        // Encrypts the same key anew for each part, under the part's own password if it has one
        // and the file's otherwise.
        PKCS12_SAFEBAG *bag = PKCS12_add_key_ex(&bags, key, 0, keys.at(i).iterations, keys.at(i).cipher,
                                                keys.at(i).password ? keys.at(i).password : password, context,
                                                nullptr);
        // Names count from 1 while the list counts from 0, so keys.at(0) becomes "clave 1".
        ok = bag && PKCS12_add_friendlyname_utf8(bag, QByteArray("clave " + QByteArray::number(i + 1)).constData(),
                                                 -1) == 1;
    }
    STACK_OF(PKCS12_SAFEBAG) *certificateStack = certificateBags.get();
    STACK_OF(PKCS7) *safeStack = safes.get();
    // Safes are added in file order. The -1 leaves the keys' safe unencrypted, since its bags are
    // already shrouded, while the certificate bag is plain and relies on its safe for encryption.
    ok = ok && PKCS12_add_cert(&certificateStack, certificate)
        && PKCS12_add_safe_ex(&safeStack, keyBags.get(), -1, 0, nullptr, context, nullptr)
        && PKCS12_add_safe_ex(&safeStack, certificateBags.get(), certificates.cipher, certificates.iterations,
                              certificates.password ? certificates.password : password, context, nullptr);
    // Wraps the safes into the file structure without setting a MAC, and none is added afterwards.
    Pkcs12 p12(ok ? PKCS12_add_safes_ex(safes.get(), 0, context, nullptr) : nullptr);
    unsigned char *out = nullptr;
    const int length = p12 ? i2d_PKCS12(p12.get(), &out) : -1;
    const QByteArray der = length > 0 ? QByteArray(reinterpret_cast<const char *>(out), length) : QByteArray();
    OPENSSL_free(out);
    ERR_clear_error();
    return der;
}

} // namespace p12fixtures
