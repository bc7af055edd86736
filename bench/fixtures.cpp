#include "fixtures.h"
#include "sslcontext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace benchfiles {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Certs = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)>;
using Pkcs12 = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;
using Digest = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

void freeCerts(STACK_OF(X509) *certs)
{
    sk_X509_pop_free(certs, X509_free);
}

const std::vector<FileKind> kinds = {
    {"typical", "AES-256-CBC, PBKDF2-SHA256 and SHA-256 MAC at 2,048; key and 3 certificates",
     false, 2048, 0},
    {"legacy", "3DES key, RC2-40 certificates, SHA-1 MAC at 2,048; key and 3 certificates",
     true, 2048, 0},
    {"pbes2-600k", "AES-256-CBC, PBKDF2-SHA256 and SHA-256 MAC at 600,000; key and 3 certificates",
     false, 600000, 0},
    {"certs-1000", "as typical, with 1,000 certificates", false, 2048, 997},
};
const FileKind tinyKind = {"tiny", "as typical, at one iteration", false, 1, 0};

Key generateKey(const char *type)
{
    OSSL_LIB_CTX *libctx = sslContext();
    EVP_PKEY *key = nullptr;
    if (libctx) {
        if (std::string(type) == "RSA")
            key = EVP_PKEY_Q_keygen(libctx, nullptr, "RSA", size_t(2048));
        else
            key = EVP_PKEY_Q_keygen(libctx, nullptr, "EC", "P-256");
    }
    return Key(key, &EVP_PKEY_free);
}

Cert issue(const char *subject, EVP_PKEY *subjectKey, const X509 *issuer, EVP_PKEY *issuerKey,
           long serial)
{
    Cert cert(X509_new_ex(sslContext(), nullptr), &X509_free);
    if (!cert)
        return cert;
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), &X509_NAME_free);
    const auto *text = reinterpret_cast<const unsigned char *>(subject);
    bool ok = name && X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                                 reinterpret_cast<const unsigned char *>("Bench"),
                                                 -1, -1, 0)
              && X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, text, -1, -1, 0)
              && X509_set_version(cert.get(), X509_VERSION_3)
              && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial)
              && X509_set_subject_name(cert.get(), name.get())
              && X509_set_issuer_name(cert.get(),
                                      issuer ? X509_get_subject_name(issuer) : name.get())
              && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0)
              && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600)
              && X509_set_pubkey(cert.get(), subjectKey);
    Digest sha256(EVP_MD_fetch(sslContext(), "SHA256", nullptr), &EVP_MD_free);
    ok = ok && sha256 && X509_sign(cert.get(), issuerKey, sha256.get()) > 0;
    if (!ok)
        cert.reset();
    return cert;
}

// One holder key with its chain, made once: every file carries the same ones.
struct Identity
{
    Key holderKey = generateKey("RSA");
    Key caKey = generateKey("EC");
    Cert root{nullptr, &X509_free};
    Cert intermediate{nullptr, &X509_free};
    Cert holder{nullptr, &X509_free};

    Identity()
    {
        if (!holderKey || !caKey)
            return;
        root = issue("Bench Root", caKey.get(), nullptr, caKey.get(), 1);
        if (root)
            intermediate = issue("Bench Intermediate", caKey.get(), root.get(), caKey.get(), 2);
        if (intermediate)
            holder = issue("Bench Holder", holderKey.get(), intermediate.get(), caKey.get(), 3);
    }
};

const Identity &identity()
{
    static const Identity made;
    return made;
}

} // namespace

const std::vector<FileKind> &standardKinds()
{
    return kinds;
}

const FileKind *findKind(const QString &name)
{
    for (const FileKind &kind : kinds) {
        if (name == QLatin1String(kind.name))
            return &kind;
    }
    return name == QLatin1String(tinyKind.name) ? &tinyKind : nullptr;
}

QByteArray makeFile(const FileKind &kind, QString &error)
{
    QByteArray der;
    const Identity &id = identity();
    Certs chain(sk_X509_new_null(), &freeCerts);
    bool ok = id.holder && chain;
    for (X509 *cert : {id.intermediate.get(), id.root.get()}) {
        ok = ok && X509_up_ref(cert) && sk_X509_push(chain.get(), cert) > 0;
    }
    for (int i = 0; ok && i < kind.extraCertificates; ++i) {
        const std::string subject = "Bench Extra " + std::to_string(i + 1);
        Cert extra = issue(subject.c_str(), id.caKey.get(), id.intermediate.get(),
                           id.caKey.get(), 100 + i);
        ok = extra && sk_X509_push(chain.get(), extra.get()) > 0;
        if (ok)
            extra.release();
    }

    const int keyCipher = kind.legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
    const int certCipher = kind.legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
    Pkcs12 p12(nullptr, &PKCS12_free);
    if (ok) {
        // No MAC here (-1): it is set below with the digest of this kind.
        p12.reset(PKCS12_create_ex(firstPassword, "titular", id.holderKey.get(), id.holder.get(),
                                   chain.get(), keyCipher, certCipher, kind.iterations, -1, 0,
                                   sslContext(), nullptr));
    }
    Digest macDigest(EVP_MD_fetch(sslContext(), kind.legacy ? "SHA1" : "SHA256", nullptr),
                     &EVP_MD_free);
    ok = p12 && macDigest
         && PKCS12_set_mac(p12.get(), firstPassword, -1, nullptr, 0, kind.iterations,
                           macDigest.get());
    unsigned char *out = nullptr;
    const int length = ok ? i2d_PKCS12(p12.get(), &out) : -1;
    if (length > 0)
        der = QByteArray(reinterpret_cast<const char *>(out), length);
    OPENSSL_free(out);
    ERR_clear_error();
    if (der.isEmpty())
        error = QStringLiteral("could not build the %1 file").arg(QLatin1String(kind.name));
    return der;
}

} // namespace benchfiles
