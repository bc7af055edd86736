#include "fixtures.h"
#include "support/p12fixtures.h"
#include "sslcontext.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace benchfiles {

namespace {

using p12fixtures::Certificate;
using p12fixtures::generateKey;
using p12fixtures::issueCertificate;
using p12fixtures::Key;
using Certs = testsupport::CertificatesPtr;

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

// One holder key with its chain, made once: every file carries the same ones.
struct Identity
{
    Key holderKey = generateKey("RSA", sslContext());
    Key caKey = generateKey("EC", sslContext());
    Certificate root;
    Certificate intermediate;
    Certificate holder;

    Identity()
    {
        if (!sslContext() || !holderKey || !caKey)
            return;
        root = issueCertificate("O=Bench,CN=Bench Root", caKey.get(), nullptr, caKey.get(), 1, sslContext());
        if (root)
            intermediate = issueCertificate("O=Bench,CN=Bench Intermediate", caKey.get(), root.get(),
                                            caKey.get(), 2, sslContext());
        if (intermediate)
            holder = issueCertificate("O=Bench,CN=Bench Holder", holderKey.get(), intermediate.get(),
                                      caKey.get(), 3, sslContext());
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
    const Identity &id = identity();
    Certs chain(sk_X509_new_null());
    bool ok = id.holder && chain;
    for (X509 *cert : {id.intermediate.get(), id.root.get()}) {
        ok = ok && X509_up_ref(cert) && sk_X509_push(chain.get(), cert) > 0;
    }
    for (int i = 0; ok && i < kind.extraCertificates; ++i) {
        const std::string subject = "O=Bench,CN=Bench Extra " + std::to_string(i + 1);
        Certificate extra = issueCertificate(subject.c_str(), id.caKey.get(), id.intermediate.get(),
                                             id.caKey.get(), 100 + i, sslContext());
        ok = extra && sk_X509_push(chain.get(), extra.get()) > 0;
        if (ok)
            extra.release();
    }

    p12fixtures::Protection protection;
    protection.keyCipher = kind.legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
    protection.certCipher = kind.legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc;
    protection.iterations = kind.iterations;
    protection.macIterations = kind.iterations;
    protection.macDigest = kind.legacy ? "SHA1" : "SHA256";
    const QByteArray der = ok ? p12fixtures::makePkcs12(firstPassword, "titular", id.holderKey.get(),
                                                        id.holder.get(), chain.get(), protection, sslContext())
                              : QByteArray();
    if (der.isEmpty())
        error = QStringLiteral("could not build the %1 file").arg(QLatin1String(kind.name));
    return der;
}

} // namespace benchfiles
