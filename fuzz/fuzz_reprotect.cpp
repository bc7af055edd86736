// Feeds arbitrary bytes to the in-memory re-protection with a fixed pair of
// passwords. Each input runs twice: as it is, and, when OpenSSL can parse it
// and it has a MAC, with that MAC recomputed under the current password, so
// that mutations reach past the MAC into decryption and rebuilding.
//
// Besides the sanitizers, it checks the library's promises: a failure leaves
// the output empty and explains itself without naming a password; a success
// yields a file that the new password re-protects back and that, wherever
// OpenSSL can read the input too and the input is DER throughout (the library
// rewrites BER as DER, which OpenSSL's view of opaque values would not share),
// holds what the input held, under the same schemes with fresh salts and IVs.
//
// Inputs asking for many key-derivation iterations are skipped: the library
// allows up to ten million per derivation by design, and under the sanitizers
// OpenSSL's allocation on every iteration makes such legitimate work outlast
// any sensible timeout. The hostile-structure tests cover those counts.

#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>
#include "support/strictder.h"
#include "support/fuzzpasswords.h"
#include "support/ossl.h"

#include <QByteArray>
#include <QString>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <cstdio>
#include <cstdlib>

namespace {

const QString currentPassword = testsupport::fuzzCurrentPassword();
const QString newPassword = testsupport::fuzzNewPassword();

[[noreturn]] void broken(const char *promise, const QString &detail = QString())
{
    std::fprintf(stderr, "broken promise: %s %s\n", promise, detail.toUtf8().constData());
    std::abort();
}

// DER in the shape the library would copy as it is, down into every OCTET
// STRING that holds ASN.1; values and SET orders are copied either way.
DerRules copiedAsItIs()
{
    DerRules rules;
    rules.canonicalValues = false;
    rules.sortedSets = false;
    rules.intoOctetStrings = true;
    return rules;
}

keymantle::Status reprotect(const QByteArray &input, const QString &current, const QString &next, QByteArray &output)
{
    const keymantle::Status status = keymantle::reprotect(input, current, next, output);
    if (ERR_peek_error() != 0)
        broken("OpenSSL error queue left non-empty");
    return status;
}

void reprotectAndCheck(const QByteArray &input)
{
    QByteArray output;
    const keymantle::Status status = reprotect(input, currentPassword, newPassword, output);
    if (!status.isOk()) {
        const QString error = status.message();
        if (!output.isEmpty())
            broken("failure left output behind");
        if (error.isEmpty())
            broken("failure without a reason");
        if (error.contains(QStringLiteral("fuzz-")))
            broken("error names a password:", error);
        return;
    }
    QByteArray back;
    const keymantle::Status backStatus = reprotect(output, newPassword, currentPassword, back);
    if (!backStatus.isOk())
        broken("success that the new password cannot open:", backStatus.message());
    if (!derViolation(input, copiedAsItIs()).isEmpty())
        return;
    const P12Info before = inspectPkcs12(input, utf8Password(currentPassword));
    if (openFailure(before).isEmpty()) {
        const QString problem = changeProblem(before, output, utf8Password(newPassword));
        if (!problem.isEmpty())
            broken("OpenSSL does not find in the result what the input held:", problem);
    }
}

QByteArray withMacUnderCurrentPassword(const QByteArray &input)
{
    return testsupport::withMacRedone(input, currentPassword.toUtf8(), 1, EVP_sha256());
}

// A DER length at p, or false when it is malformed or runs past the end.
bool readLength(const uint8_t *p, size_t available, size_t &length, size_t &headerSize)
{
    if (available == 0)
        return false;
    if (p[0] < 0x80) {
        length = p[0];
        headerSize = 1;
    } else {
        const size_t bytes = p[0] & 0x7f;
        if (bytes == 0 || bytes > 4 || bytes >= available)
            return false;
        length = 0;
        for (size_t i = 1; i <= bytes; ++i)
            length = (length << 8) | p[i];
        headerSize = 1 + bytes;
    }
    return headerSize + length <= available;
}

// Sum of the iteration counts the input may ask to derive: every INTEGER
// right after an OCTET STRING, the shape of the salt and count in PBE, PBKDF2
// and MAC parameters, counted where the library would run it (up to its cap).
long long claimedIterations(const uint8_t *data, size_t size)
{
    long long total = 0;
    for (size_t i = 0; i + 1 < size; ++i) {
        size_t saltLength = 0;
        size_t saltHeader = 0;
        if (data[i] != 0x04 || !readLength(data + i + 1, size - i - 1, saltLength, saltHeader))
            continue;
        const size_t next = i + 1 + saltHeader + saltLength;
        size_t countLength = 0;
        size_t countHeader = 0;
        if (next + 1 >= size || data[next] != 0x02
            || !readLength(data + next + 1, size - next - 1, countLength, countHeader) || countLength == 0
            || countLength > 4)
            continue;
        long long count = 0;
        for (size_t k = 0; k < countLength; ++k)
            count = (count << 8) | data[next + 1 + countHeader + k];
        if (count <= 10000000)
            total += count;
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (claimedIterations(data, size) > 300000)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    reprotectAndCheck(input);
    const QByteArray remade = withMacUnderCurrentPassword(input);
    if (!remade.isEmpty() && remade != input)
        reprotectAndCheck(remade);
    return 0;
}
