// Feeds arbitrary bytes to the in-memory re-protection with a fixed pair of
// passwords. Each input runs twice: as it is, and, when OpenSSL can parse it
// and it has a MAC, with that MAC recomputed under the current password, so
// that mutations reach past the MAC into decryption and rebuilding.
//
// Besides the sanitizers, it checks the library's promises: a failure leaves
// the output empty and explains itself without naming a password; a success
// yields a file that the new password re-protects back.

#include "keymantle/reprotect.h"

#include <QByteArray>
#include <QString>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const QString currentPassword = QStringLiteral("fuzz-actual");
const QString newPassword = QStringLiteral("fuzz-nueva-\u00d19!");

[[noreturn]] void broken(const char *promise, const QString &detail = QString())
{
    std::fprintf(stderr, "broken promise: %s %s\n", promise, detail.toUtf8().constData());
    std::abort();
}

void reprotectAndCheck(const QByteArray &input)
{
    QByteArray output;
    QString error;
    if (!keymantle::reprotectPkcs12(input, currentPassword, newPassword, output, error)) {
        if (!output.isEmpty())
            broken("failure left output behind");
        if (error.isEmpty())
            broken("failure without a reason");
        if (error.contains(QStringLiteral("fuzz-")))
            broken("error names a password:", error);
        return;
    }
    QByteArray back;
    if (!keymantle::reprotectPkcs12(output, newPassword, currentPassword, back, error))
        broken("success that the new password cannot open:", error);
}

QByteArray withMacUnderCurrentPassword(const QByteArray &input)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(input.constData());
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &in, input.size()), PKCS12_free);
    QByteArray remade;
    if (p12 && PKCS12_mac_present(p12.get())
        && PKCS12_set_mac(p12.get(), "fuzz-actual", -1, nullptr, 0, 1, EVP_sha256())) {
        unsigned char *out = nullptr;
        const int n = i2d_PKCS12(p12.get(), &out);
        if (n > 0)
            remade = QByteArray(reinterpret_cast<const char *>(out), n);
        OPENSSL_free(out);
    }
    ERR_clear_error();
    return remade;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    reprotectAndCheck(input);
    const QByteArray remade = withMacUnderCurrentPassword(input);
    if (!remade.isEmpty() && remade != input)
        reprotectAndCheck(remade);
    if (ERR_peek_error() != 0)
        broken("OpenSSL error queue left non-empty");
    return 0;
}
