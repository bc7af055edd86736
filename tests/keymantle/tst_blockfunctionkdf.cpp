// The library's own PBKDF2 and RFC 7292 B.2 loops against OpenSSL's EVP_KDF,
// byte for byte, over the inputs files and the password forms bring.
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <keymantle/private/blockfunctionkdf_p.h>
#include <keymantle/private/passwordforms_p.h>
#include "support/evpkdf.h"

using keymantle::BlockDerivation;
using keymantle::BlockKdfInput;

namespace {

// 0 for PBKDF2, else the RFC 7292 B.3 ID.
constexpr int kPbkdf2 = 0;

// These are the names EVP_MD_fetch takes; nidOf() turns them into the numbers that the library's
// own loops expect.
const char *const kDigests[] = {"SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512", "SHA2-512/224",
                                "SHA2-512/256"};

// The digest's output size and input block size in bytes; the tests place their lengths around
// both.
struct DigestShape {
    int size;
    int block;
};

// Gives 0 for both sizes when OpenSSL cannot fetch the digest, which the data function checks
// before it builds rows from them.
DigestShape shapeOf(const char *name)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    const DigestShape shape{md ? EVP_MD_get_size(md) : 0, md ? EVP_MD_get_block_size(md) : 0};
    EVP_MD_free(md);
    return shape;
}

// An unknown name gives NID_undef. EVP_MD_free accepts null, so both outcomes share one path.
int nidOf(const QByteArray &digest)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, digest.constData(), nullptr);
    const int nid = md ? EVP_MD_get_type(md) : NID_undef;
    EVP_MD_free(md);
    return nid;
}

// Repeatable bytes that differ by position and by seed: seed 1 begins 0x24, 0xA7, because 29 + 7 =
// 36 and 131 + 36 = 167. A password and a salt made with different seeds cannot be swapped
// unnoticed.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed * 29 + 7) & 0xFF);
    return bytes;
}

// Copies the bytes, so the result stays valid after the SecretBytes it came from is gone.
QByteArray bytesOf(const keymantle::SecretBytes &secret)
{
    return QByteArray(reinterpret_cast<const char *>(secret.data()), int(secret.size()));
}

// Every form the library hands a derivation for one typed password, by name.
QVector<QPair<QString, QByteArray>> passwordsOf(const QString &label, const QString &typed)
{
    QVector<QPair<QString, QByteArray>> out;
    for (const auto encoding : {keymantle::PasswordEncoding::Bmp, keymantle::PasswordEncoding::Raw}) {
        for (const keymantle::PasswordForm form : keymantle::passwordForms(typed, encoding)) {
            keymantle::SecretBytes bytes;
            // A form that cannot be encoded for this password adds no row.
            if (!keymantle::encodePassword(typed, encoding, form, bytes))
                continue;
            out.append({QStringLiteral("%1, %2 form %3")
                            .arg(label, encoding == keymantle::PasswordEncoding::Bmp ? "BMP" : "raw")
                            .arg(int(form)),
                        bytesOf(bytes)});
        }
    }
    return out;
}

// The reference result. The caller must look at ok before using the key, which starts out as zeros
// and has the requested length in any case.
QByteArray deriveThroughEvp(const QByteArray &digest, int purpose, const QByteArray &password,
                            const QByteArray &salt, quint64 iterations, int length, bool &ok)
{
    // The input only points into the arrays passed in, which outlive the call below.
    const testsupport::EvpKdfInput input{digest.constData(),
                                         purpose,
                                         reinterpret_cast<const unsigned char *>(password.constData()),
                                         std::size_t(password.size()),
                                         reinterpret_cast<const unsigned char *>(salt.constData()),
                                         std::size_t(salt.size()),
                                         iterations};
    QByteArray key(length, '\0');
    ok = testsupport::deriveThroughEvpKdf(nullptr, input, reinterpret_cast<unsigned char *>(key.data()),
                                          std::size_t(length));
    return key;
}

// Never stops; counts how often it is asked.
class CountingStop final : public keymantle::StopCheck
{
public:
    bool stopNow() override
    {
        ++asked;
        return false;
    }
    int asked = 0;
};

// Says stop at its `at`-th question.
class StopAt final : public keymantle::StopCheck
{
public:
    explicit StopAt(int at) : m_at(at) {}
    // Counting starts at 1, so at = 1 stops at the first question. The comparison is >= so that
    // the answer stays yes if the derivation asks again.
    bool stopNow() override { return ++m_asked >= m_at; }

private:
    const int m_at;
    int m_asked = 0;
};

// Fills key in place, and its size on entry is the number of bytes to derive. The caller compares
// the returned outcome as well as the bytes.
BlockDerivation deriveInOwnLoop(const QByteArray &digest, int purpose, const QByteArray &password,
                                const QByteArray &salt, quint64 iterations, QByteArray &key,
                                keymantle::StopCheck *stop)
{
    const BlockKdfInput input{reinterpret_cast<const unsigned char *>(password.constData()),
                              std::size_t(password.size()), reinterpret_cast<const unsigned char *>(salt.constData()),
                              std::size_t(salt.size()), iterations};
    auto *out = reinterpret_cast<unsigned char *>(key.data());
    // The same purpose value chooses the function and, for PKCS#12, is passed on as the ID; PBKDF2
    // has no such input.
    return purpose == kPbkdf2 ? keymantle::blockPbkdf2(nidOf(digest), input, out, std::size_t(key.size()), stop)
                              : keymantle::blockPkcs12Kdf(nidOf(digest), purpose, input, out,
                                                          std::size_t(key.size()), stop);
}

QString kdfName(int purpose)
{
    return purpose == kPbkdf2 ? QStringLiteral("PBKDF2") : QStringLiteral("PKCS#12 ID %1").arg(purpose);
}

} // namespace

// The first test compares whole derivations with OpenSSL, the second interrupts them, and the
// third checks which digests the loops decline.
class TestBlockFunctionKdf : public QObject
{
    Q_OBJECT

private slots:
    // Builds the rows for each pairing of digest and purpose. Each group varies one input around
    // the sizes where the algorithms change course and keeps the others fixed, so a failing row
    // points to its cause.
    void derivesWhatOpenSslDerives_data()
    {
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<int>("purpose");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<quint64>("iterations");
        QTest::addColumn<int>("length");

        for (const char *digest : kDigests) {
            const DigestShape shape = shapeOf(digest);
            // A digest that is not available ends the data function here with a failure, before
            // sizes of 0 produce meaningless lengths.
            QVERIFY(shape.size > 0);
            for (const int purpose : {kPbkdf2, 1, 2, 3}) {
                const QString kdf = QStringLiteral("%1, %2").arg(QLatin1String(digest), kdfName(purpose));
                const auto row = [&](const QString &what, const QByteArray &password, const QByteArray &salt,
                                     quint64 iterations, int length) {
                    QTest::newRow(qPrintable(kdf + ", " + what))
                        << QByteArray(digest) << purpose << password << salt << iterations << length;
                };
                // Three output blocks and a part of a fourth: the block index and, in B.2, I's update.
                const int severalBlocks = 3 * shape.size + shape.size / 2 + 1;
                // HMAC uses a key of up to one block as it is and hashes a longer one first, so
                // the sizes step from exactly one block to one byte more: 64 and 65 for SHA1, 128
                // and 129 for SHA2-512.
                QVector<QPair<QString, QByteArray>> passwords = {
                    {QStringLiteral("empty password"), QByteArray()},
                    {QStringLiteral("one-byte password"), QByteArray("x")},
                    {QStringLiteral("password of one block"), pattern(shape.block, 1)},
                    {QStringLiteral("password longer than the block"), pattern(shape.block + 1, 2)},
                    {QStringLiteral("password of 300 bytes"), pattern(300, 3)},
                };
                // The letter ñ fits in Latin-1 but the euro sign does not, so the forms for this
                // password can differ in more than their length.
                passwords += passwordsOf(QStringLiteral("Spanish password"), QStringLiteral("Contraseña-año-€"));
                // U+1F511 takes two UTF-16 units, a surrogate pair.
                passwords += passwordsOf(QStringLiteral("password outside the BMP"),
                                         QStringLiteral("clave-\U0001F511-ü"));
                passwords += passwordsOf(QStringLiteral("empty typed password"), QString());
                // For SHA1, severalBlocks is 3 * 20 + 10 + 1 = 71 bytes: three full blocks and 11
                // bytes of the fourth.
                for (const auto &password : passwords)
                    row(password.first, password.second, pattern(8, 4), 3, severalBlocks);
                // The digests have blocks of 64 or 128 bytes, so the salts go one below, onto and
                // one above both, and 0 leaves the salt out altogether.
                for (const int saltSize : {0, 1, 8, 16, 20, 63, 64, 65, 127, 128, 129, 200})
                    row(QStringLiteral("salt of %1 bytes").arg(saltSize), QByteArray("clave"),
                        pattern(saltSize, 5), 2, severalBlocks);
                // One iteration is the case where no hash is repeated; the larger counts also
                // exercise the questions to the StopCheck between iterations.
                for (const quint64 iterations : {1, 2, 1000, 1025, 2049, 2050})
                    row(QStringLiteral("%1 iterations").arg(iterations), pattern(20, 6), pattern(20, 7),
                        iterations, severalBlocks);
                // Keys shorter than the digest, equal to it and just beyond it check that the last
                // block is cut at the right byte; for SHA1 the first five are 1, 19, 20, 21 and
                // 40.
                for (const int length : {1, shape.size - 1, shape.size, shape.size + 1, 2 * shape.size, 200})
                    row(QStringLiteral("%1-byte key").arg(length), pattern(12, 8), pattern(16, 9), 1000, length);
                // A long run for two of the four purposes; its key spills 5 bytes into a second
                // block.
                if (purpose == kPbkdf2 || purpose == 3)
                    row(QStringLiteral("100000 iterations"), QByteArray("clave-larga-2026"), pattern(16, 10), 100000,
                        shape.size + 5);
            }
        }
    }

    void derivesWhatOpenSslDerives()
    {
        QFETCH(QByteArray, digest);
        QFETCH(int, purpose);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, salt);
        QFETCH(quint64, iterations);
        QFETCH(int, length);
        bool evpDerived = false;
        const QByteArray expected = deriveThroughEvp(digest, purpose, password, salt, iterations, length, evpDerived);
        // Without a reference there is nothing to compare with, so a refusal by OpenSSL fails the
        // row instead of passing for a key of zeros.
        QVERIFY(evpDerived);

        // The filler is not zero, so bytes the derivation leaves unwritten stand out in the
        // comparison.
        QByteArray key(length, '\x5a');
        CountingStop stop;
        QCOMPARE(deriveInOwnLoop(digest, purpose, password, salt, iterations, key, &stop),
                 BlockDerivation::Derived);
        QCOMPARE(key.toHex(), expected.toHex());
        // A derivation of a single iteration may finish without asking.
        if (iterations > 1)
            QVERIFY2(stop.asked >= 1, "a derivation of several iterations never looked whether to stop");
    }

    // With three questions for each block, the numbers mean: 1 before any real work, 4 the first
    // question of the second block, and 6 the last one of all.
    void stopsWhenAsked_data()
    {
        QTest::addColumn<QByteArray>("digest");
        QTest::addColumn<int>("purpose");
        QTest::addColumn<int>("stopAt");
        for (const int purpose : {kPbkdf2, 3}) {
            QTest::newRow(qPrintable(kdfName(purpose) + ", at once")) << QByteArray("SHA2-256") << purpose << 1;
            QTest::newRow(qPrintable(kdfName(purpose) + ", as the second block begins, SHA-1"))
                << QByteArray("SHA1") << purpose << 4;
            QTest::newRow(qPrintable(kdfName(purpose) + ", at the last question, SHA-512"))
                << QByteArray("SHA2-512") << purpose << 6;
        }
    }

    // A stopped derivation leaves no part of a key behind.
    void stopsWhenAsked()
    {
        QFETCH(QByteArray, digest);
        QFETCH(int, purpose);
        QFETCH(int, stopAt);
        // Two output blocks of 2,050 iterations: three questions each.
        const int length = 2 * shapeOf(digest.constData()).size;
        QByteArray key(length, '\x5a');
        StopAt stop(stopAt);
        QCOMPARE(deriveInOwnLoop(digest, purpose, "clave", pattern(8, 1), 2050, key, &stop),
                 BlockDerivation::Stopped);
        // The buffer started as 0x5a, so zeros throughout prove that it was wiped, including the
        // first block, which was already complete when the stop came at question 4 or 6.
        QCOMPARE(key, QByteArray(length, '\0'));
    }

    // All three are real digests with NIDs of their own, so the refusal has to come from the
    // loops' choice of digest and not from a bad number.
    void leavesOtherDigestsToOpenSsl_data()
    {
        QTest::addColumn<int>("nid");
        QTest::newRow("SHA3-256") << NID_sha3_256;
        QTest::newRow("MD5") << NID_md5;
        QTest::newRow("SM3") << NID_sm3;
    }

    void leavesOtherDigestsToOpenSsl()
    {
        QFETCH(int, nid);
        unsigned char key[32];
        // An empty salt may come as a null pointer with size 0. The outcome is the only thing
        // checked, so the key buffer needs no starting value.
        const BlockKdfInput input{reinterpret_cast<const unsigned char *>("clave"), 5, nullptr, 0, 2};
        QCOMPARE(keymantle::blockPbkdf2(nid, input, key, sizeof key, nullptr), BlockDerivation::Unsupported);
        QCOMPARE(keymantle::blockPkcs12Kdf(nid, 1, input, key, sizeof key, nullptr), BlockDerivation::Unsupported);
    }
};

QTEST_GUILESS_MAIN(TestBlockFunctionKdf)
#include "tst_blockfunctionkdf.moc"
