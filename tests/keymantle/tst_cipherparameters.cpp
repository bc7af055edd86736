/*
 * Checks how the library reads cipher parameters from an AlgorithmIdentifier, with RC2-CBC as the
 * subject, and how it replaces the IV inside the encoded bytes. The path is the same in both
 * tests: rc2Algorithm() builds the structure with OpenSSL, encoded() turns it into DER, and
 * readParameters() runs the library's reader and reports where the IV lies. That position is then
 * used to overwrite the IV in place and to compare everything around it.
 */
#include <QtTest>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <keymantle/private/cipherparameters_p.h>
#include <keymantle/private/opensslptr_p.h>

using keymantle::CipherParameters;
using keymantle::Status;

namespace {

// Eight bytes, the block size of RC2.
const QByteArray kIv = QByteArray::fromHex("0001020304050607");

// An RC2-CBC AlgorithmIdentifier; a negative version leaves the version out.
keymantle::X509AlgorPtr rc2Algorithm(long version, const QByteArray &iv)
{
    keymantle::X509AlgorPtr algorithm(X509_ALGOR_new());
    ASN1_TYPE *parameter = ASN1_TYPE_new();
    QByteArray bytes = iv;
    bool ok = false;
    // With a version, OpenSSL builds the usual SEQUENCE of INTEGER and OCTET STRING.
    if (version >= 0) {
        ok = ASN1_TYPE_set_int_octetstring(parameter, version, reinterpret_cast<unsigned char *>(bytes.data()),
                                           bytes.size()) == 1;
    } else {
        // Without a version, the SEQUENCE is written by hand and holds only the IV: for kIv that
        // is 30 0a 04 08 and the eight bytes. Each length takes a single octet, so this form suits
        // only short IVs.
        const QByteArray der = QByteArray::fromHex("30") + char(bytes.size() + 2) + char(V_ASN1_OCTET_STRING)
            + char(bytes.size()) + bytes;
        ASN1_STRING *sequence = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
        ok = ASN1_STRING_set(sequence, der.constData(), der.size()) == 1;
        // The parameter owns the sequence from here on, so freeing the parameter frees both.
        ASN1_TYPE_set(parameter, V_ASN1_SEQUENCE, sequence);
    }
    if (!ok || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_rc2_cbc), V_ASN1_SEQUENCE, nullptr) != 1) {
        // The algorithm does not own the parameter yet, so a failure has to free it here.
        ASN1_TYPE_free(parameter);
        return nullptr;
    }
    // X509_ALGOR_set0 left an empty placeholder as the parameter; it is freed before the real one
    // takes its place and passes to the algorithm.
    ASN1_TYPE_free(algorithm->parameter);
    algorithm->parameter = parameter;
    return algorithm;
}

// The identifier's DER, as the schemes read it.
keymantle::SecretBytes encoded(const X509_ALGOR *algorithm)
{
    // Given a null pointer, i2d_X509_ALGOR allocates the buffer itself, which is why it must be
    // freed below. A failed encoding gives empty bytes.
    unsigned char *der = nullptr;
    const int length = i2d_X509_ALGOR(algorithm, &der);
    keymantle::SecretBytes bytes;
    if (length > 0)
        bytes = keymantle::SecretBytes(der, std::size_t(length));
    OPENSSL_free(der);
    return bytes;
}

// The IV comes back as a range within der, so it can be applied to a copy or after the bytes
// change. On failure iv is left as it was.
Status readParameters(const keymantle::SecretBytes &der, const EVP_CIPHER *cipher, CipherParameters &parameters,
                      keymantle::DerRange &iv)
{
    keymantle::AlgorithmView view;
    if (!keymantle::readAlgorithm(keymantle::DerCursor(der.data(), der.size()), view))
        return Status::damaged();
    keymantle::DerCursor ivContent;
    const Status status = keymantle::readCipherParameters(view, cipher, parameters, ivContent);
    if (status.isOk())
        iv = keymantle::rangeOf(ivContent, der.data());
    return status;
}

} // namespace

class TestCipherParameters : public QObject
{
    Q_OBJECT

private slots:
    void readsRc2EffectiveKeyBits_data()
    {
        QTest::addColumn<long>("version");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("effectiveBits");
        const int ok = int(Status::Kind::Ok);
        const int unsupported = int(Status::Kind::Unsupported);
        const int damaged = int(Status::Kind::Damaged);
        // Below 256 the version is a code, not a count: 160 stands for 40 bits, 120 for 64 and 58
        // for 128. From 256 up it is the number of bits itself. The last column is not compared in
        // rows that expect a refusal.
        QTest::newRow("40 bits") << 160L << kIv << ok << 40;
        QTest::newRow("64 bits") << 120L << kIv << ok << 64;
        QTest::newRow("128 bits") << 58L << kIv << ok << 128;
        QTest::newRow("256 bits, written as the count") << 256L << kIv << ok << 256;
        QTest::newRow("1024 bits, RC2's largest") << 1024L << kIv << ok << 1024;
        QTest::newRow("beyond RC2") << 1025L << kIv << unsupported << 0;
        QTest::newRow("a version from RFC 8018's table") << 33L << kIv << unsupported << 0;
        QTest::newRow("no version: 32 bits") << -1L << kIv << unsupported << 0;
        // A wrong IV length counts as damage, while a version the library does not take is merely
        // unsupported.
        QTest::newRow("short IV") << 58L << kIv.left(7) << damaged << 0;
        QTest::newRow("long IV") << 58L << kIv + kIv << damaged << 0;
    }

    void readsRc2EffectiveKeyBits()
    {
        QFETCH(long, version);
        QFETCH(QByteArray, iv);
        QFETCH(int, kind);
        QFETCH(int, effectiveBits);
        keymantle::X509AlgorPtr algorithm = rc2Algorithm(version, iv);
        QVERIFY(algorithm);
        // The identifier has to decide the IV length, not this cipher: AES-CBC takes 16 bytes, yet
        // here eight must pass and sixteen must fail.
        keymantle::OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
        QVERIFY(cipher);
        CipherParameters parameters;
        keymantle::DerRange ivRange;
        const Status status = readParameters(encoded(algorithm.get()), cipher.get(), parameters, ivRange);
        QCOMPARE(int(status.kind()), kind);
        if (status.isOk()) {
            QVERIFY(parameters.rc2);
            QCOMPARE(parameters.rc2EffectiveBits, std::size_t(effectiveBits));
            QCOMPARE(parameters.iv, iv);
        }
        // Errors queued by a refused row must not reach the next one.
        ERR_clear_error();
    }

    void replacesOnlyTheIv()
    {
        keymantle::X509AlgorPtr algorithm = rc2Algorithm(256, kIv);
        QVERIFY(algorithm);
        keymantle::OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
        CipherParameters parameters;
        keymantle::SecretBytes der = encoded(algorithm.get());
        const keymantle::SecretBytes original = der;
        keymantle::DerRange ivRange;
        QVERIFY(readParameters(der, cipher.get(), parameters, ivRange).isOk());
        const QByteArray fresh = QByteArray::fromHex("f0e0d0c0b0a09080");
        // Four bytes do not fit a range of eight, so the write must change nothing at all.
        keymantle::writeAt(der, ivRange, fresh.left(4));
        QVERIFY(der == original);
        keymantle::writeAt(der, ivRange, fresh);
        CipherParameters reread;
        keymantle::DerRange rereadRange;
        QVERIFY(readParameters(der, cipher.get(), reread, rereadRange).isOk());
        QCOMPARE(reread.iv, fresh);
        QCOMPARE(reread.rc2Version, 256L);
        // Reading the IV back shows that it arrived; this shows that no byte outside its range
        // moved or changed.
        QVERIFY(keymantle::equalOutside(original, der, ivRange, keymantle::DerRange()));
    }
};

QTEST_GUILESS_MAIN(TestCipherParameters)
#include "tst_cipherparameters.moc"
