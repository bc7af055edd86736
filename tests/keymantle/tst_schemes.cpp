/*
 * Checks how keymantle reads password-based encryption schemes, rewrites a salt inside one, and
 * reads PKCS#12 MacData, using DER assembled field by field so that a row can break one thing at a
 * time. The helpers nest from the inside out: a PRF goes into PBKDF2, which goes into PBES2 or
 * PBMAC1. The reading tests pair an encoding with the sentence expected back, an empty one meaning
 * it was read, and Qt Test runs the matching slot once per row. No password or key appears, so
 * structure and limits are tested, not decryption or MAC verification.
 */
#include <QtTest>

#include "support/derwriter.h"
#include <keymantle/private/macscheme_p.h>
#include <keymantle/private/pbescheme_p.h>

using keymantle::MacScheme;
using keymantle::PbeScheme;

namespace {

// Failures are compared by message, and the text comes from Status itself, so rewording the
// sentence there leaves the rows valid.
const QString kDamaged = keymantle::Status::damaged().message();

// Rows spell out only the phrase inside the sentence. It must match the library's Spanish text to
// the letter, because QCOMPARE compares the whole string.
QString unsupported(const QString &what)
{
    return keymantle::Status::unsupported(what).message();
}

// Must stay above kStandardKdf, which is built from it: globals in one file are initialised in
// order of definition.
const QByteArray kSalt(8, '\x01');
const char *const kHmacWithSha256 = "1.2.840.113549.2.9";

QByteArray prf(const char *oid = kHmacWithSha256) { return der::sequence({der::oid(oid), der::null()}); }
// Takes fields already encoded, so a row can drop, swap or add one. The order that reads is salt,
// count, optional key length, optional PRF.
QByteArray pbkdf2(const QList<QByteArray> &fields)
{
    return der::sequence({der::oid("1.2.840.113549.1.5.12"), der::sequence(fields)});
}
QByteArray pbes2(const QByteArray &keyDerivation, const QByteArray &encryption)
{
    return der::sequence({der::oid("1.2.840.113549.1.5.13"), der::sequence({keyDerivation, encryption})});
}
// The parameter is any encoded element, not raw IV bytes, which lets a row put a NULL or a short
// OCTET STRING in its place.
QByteArray aes256(const QByteArray &iv) { return der::sequence({der::oid("2.16.840.1.101.3.4.1.42"), iv}); }
QByteArray rc2(const QList<QByteArray> &fields)
{
    return der::sequence({der::oid("1.2.840.113549.3.2"), der::sequence(fields)});
}
QByteArray tripleDes(const QList<QByteArray> &fields)
{
    return der::sequence({der::oid("1.2.840.113549.1.12.1.3"), der::sequence(fields)});
}

const QByteArray kStandardKdf = pbkdf2({der::octetString(kSalt), der::integer(2048), prf()});
const QByteArray kAesIv = aes256(der::octetString(QByteArray(16, '\x2a')));
const QByteArray kRc2Iv = der::octetString(QByteArray(8, '\x11'));

// The MAC is all zeros and still reads, since only its length is held against the algorithm. What
// follows the digest part comes from the caller: the salt, then an optional count.
QByteArray macData(const QByteArray &algorithm, int macLength, const QList<QByteArray> &rest)
{
    return der::sequence(
        QList<QByteArray>{der::sequence({algorithm, der::octetString(QByteArray(macLength, '\0'))})} + rest);
}
// Two HMAC identifiers are in play: the PRF among the PBKDF2 fields derives the key, while the
// second argument names the HMAC that computes the MAC. Rows can break either one alone.
QByteArray pbmac1(const QList<QByteArray> &kdfFields, const QByteArray &hmac = prf())
{
    return der::sequence({der::oid("1.2.840.113549.1.5.14"), der::sequence({pbkdf2(kdfFields), hmac})});
}
const QByteArray kSha1 = der::sequence({der::oid("1.3.14.3.2.26"), der::null()});

} // namespace

// What an AlgorithmIdentifier or MacData must hold to be read, and the
// sentence for each way it can fail: the same as OpenSSL's templates took.
class TestSchemes : public QObject
{
    Q_OBJECT

private slots:
    void readsEncryptionSchemes_data()
    {
        QTest::addColumn<QByteArray>("algorithm");
        QTest::addColumn<QString>("expected"); // empty: read

        const QByteArray salt = der::octetString(kSalt);
        const QByteArray count = der::integer(2048);
        QTest::newRow("PBES2") << pbes2(kStandardKdf, kAesIv) << QString();
        QTest::newRow("PBES2, default PRF") << pbes2(pbkdf2({salt, count}), kAesIv) << QString();
        QTest::newRow("PBES2, PRF without parameters")
            << pbes2(pbkdf2({salt, count, der::sequence({der::oid(kHmacWithSha256)})}), kAesIv) << QString();
        QTest::newRow("PBES2, key length stated") << pbes2(pbkdf2({salt, count, der::integer(32), prf()}), kAesIv)
                                                 << QString();
        // The same fields as the row above with the last two swapped: optional fields are matched
        // by position, not picked out by type.
        QTest::newRow("key length after the PRF")
            << pbes2(pbkdf2({salt, count, prf(), der::integer(32)}), kAesIv) << kDamaged;
        // AES-256 needs a key of 32 octets, so a stated 16 contradicts the cipher.
        QTest::newRow("key length the cipher refuses")
            << pbes2(pbkdf2({salt, count, der::integer(16), prf()}), kAesIv) << kDamaged;
        QTest::newRow("key length 0") << pbes2(pbkdf2({salt, count, der::integer(0), prf()}), kAesIv) << kDamaged;
        QTest::newRow("field after the PRF") << pbes2(pbkdf2({salt, count, prf(), der::null()}), kAesIv)
                                             << kDamaged;
        QTest::newRow("salt from elsewhere")
            << pbes2(pbkdf2({der::sequence({der::oid("1.2.3.4")}), count, prf()}), kAesIv)
            << unsupported(QStringLiteral("PBKDF2 con sal de otra fuente"));
        // 00 08 00 is 2048 with a needless leading zero, which DER forbids. The explicit length 3
        // matters: without it QByteArray would stop at the first zero octet and come out empty.
        QTest::newRow("count padded") << pbes2(pbkdf2({salt, der::integerBytes(QByteArray("\x00\x08\x00", 3)), prf()}),
                                               kAesIv)
                                      << kDamaged;
        QTest::newRow("count empty") << pbes2(pbkdf2({salt, der::integerBytes(QByteArray()), prf()}), kAesIv)
                                     << kDamaged;
        QTest::newRow("count 0") << pbes2(pbkdf2({salt, der::integer(0), prf()}), kAesIv) << kDamaged;
        QTest::newRow("count negative") << pbes2(pbkdf2({salt, der::integer(-5), prf()}), kAesIv) << kDamaged;
        // Nine octets make a 72-bit number, so it has to be refused rather than cut down to a
        // small count that looks valid.
        QTest::newRow("count beyond 64 bits")
            << pbes2(pbkdf2({salt, der::integerBytes(QByteArray(9, '\x01')), prf()}), kAesIv) << kDamaged;
        // Well formed but too costly: 20000000 against a limit of 10000000. The message carries
        // both numbers, so a changed limit has to be changed here and in the PBMAC1 row too.
        QTest::newRow("count above the limit") << pbes2(pbkdf2({salt, der::integer(20000000), prf()}), kAesIv)
                                               << keymantle::Status::tooManyIterations(20000000, 10000000).message();
        QTest::newRow("unknown PRF") << pbes2(pbkdf2({salt, count, prf("1.2.3.4.5")}), kAesIv)
                                     << unsupported(QStringLiteral("algoritmo 1.2.3.4.5"));
        // Tag 0x05 with one octet of content; a NULL has none.
        QTest::newRow("PRF parameter a malformed NULL")
            << pbes2(pbkdf2({salt, count, der::sequence({der::oid(kHmacWithSha256), der::tlv(0x05, "x")})}), kAesIv)
            << kDamaged;
        QTest::newRow("unknown key derivation")
            << pbes2(der::sequence({der::oid("1.2.3.4"), der::sequence({salt, count})}), kAesIv)
            << unsupported(QStringLiteral("algoritmo 1.2.3.4"));
        QTest::newRow("PBKDF2 without parameters") << pbes2(der::sequence({der::oid("1.2.840.113549.1.5.12")}), kAesIv)
                                                   << kDamaged;
        QTest::newRow("PBES2 with three parameters")
            << der::sequence({der::oid("1.2.840.113549.1.5.13"), der::sequence({kStandardKdf, kAesIv, der::null()})})
            << kDamaged;
        QTest::newRow("PBES2 without parameters") << der::sequence({der::oid("1.2.840.113549.1.5.13")}) << kDamaged;
        QTest::newRow("unknown cipher") << pbes2(kStandardKdf, der::sequence({der::oid("1.2.3.4.5.6"), kAesIv}))
                                        << unsupported(QStringLiteral("algoritmo 1.2.3.4.5.6"));
        // The cipher is recognised, so the sentence gives its name instead of the dotted
        // identifier used for unknown ones.
        QTest::newRow("AEAD cipher")
            << pbes2(kStandardKdf, der::sequence({der::oid("2.16.840.1.101.3.4.1.46"), der::octetString(QByteArray(12, 'x'))}))
            << unsupported(QStringLiteral("aes-256-gcm"));
        QTest::newRow("IV short") << pbes2(kStandardKdf, aes256(der::octetString(QByteArray(15, 'x')))) << kDamaged;
        // A parameter of another type counts as unsupported, whereas the OCTET STRING of 15 octets
        // above, one short of the AES block, counts as damaged.
        QTest::newRow("IV a NULL") << pbes2(kStandardKdf, aes256(der::null()))
                                   << unsupported(QStringLiteral("aes-256-cbc"));
        QTest::newRow("RC2 128 bits") << pbes2(kStandardKdf, rc2({der::integer(58), kRc2Iv})) << QString();
        QTest::newRow("RC2 without version") << pbes2(kStandardKdf, rc2({kRc2Iv}))
                                             << unsupported(QStringLiteral("rc2-cbc con 32 bits efectivos"));
        // 2^31 is 2147483648, one more than a signed 32-bit integer holds. The cast comes before
        // the shift because shifting an int that far would overflow. A version that fits but is
        // unknown, such as 33 below, is unsupported instead.
        QTest::newRow("RC2 version beyond 32 bits")
            << pbes2(kStandardKdf, rc2({der::integer(qint64(1) << 31), kRc2Iv})) << kDamaged;
        QTest::newRow("RC2 version unknown") << pbes2(kStandardKdf, rc2({der::integer(33), kRc2Iv}))
                                             << unsupported(QStringLiteral("rc2-cbc con la versión de parámetros 33"));
        QTest::newRow("RC2 IV of 7") << pbes2(kStandardKdf, rc2({der::integer(58), der::octetString("1234567")}))
                                     << kDamaged;
        QTest::newRow("RC2 field after the IV") << pbes2(kStandardKdf, rc2({der::integer(58), kRc2Iv, der::null()}))
                                                << kDamaged;
        QTest::newRow("PKCS#12 PBE") << tripleDes({der::octetString(kSalt), der::integer(2048)}) << QString();
        // Zero octets of salt are accepted; the type is what counts, as the INTEGER row below
        // shows.
        QTest::newRow("PKCS#12 PBE, empty salt") << tripleDes({der::octetString(QByteArray()), der::integer(2048)})
                                                 << QString();
        QTest::newRow("PKCS#12 PBE, three fields")
            << tripleDes({der::octetString(kSalt), der::integer(2048), der::null()}) << kDamaged;
        QTest::newRow("PKCS#12 PBE, no count") << tripleDes({der::octetString(kSalt)}) << kDamaged;
        QTest::newRow("PKCS#12 PBE, salt an INTEGER") << tripleDes({der::integer(1), der::integer(2048)}) << kDamaged;
        QTest::newRow("PKCS#12 PBE, parameters a NULL")
            << der::sequence({der::oid("1.2.840.113549.1.12.1.3"), der::null()}) << kDamaged;
        QTest::newRow("unknown scheme") << der::sequence({der::oid("1.2.840.113549.1.12.1.99"), der::null()})
                                        << unsupported(QStringLiteral("algoritmo 1.2.840.113549.1.12.1.99"));
        QTest::newRow("no identifier") << der::sequence({der::null()}) << kDamaged;
        QTest::newRow("empty identifier") << der::sequence({der::tlv(0x06, QByteArray()), der::null()}) << kDamaged;
        QTest::newRow("three fields") << der::sequence({der::oid("1.2.840.113549.1.12.1.3"),
                                                        der::sequence({der::octetString(kSalt), der::integer(1)}),
                                                        der::null()})
                                      << kDamaged;
        // A BOOLEAN holds exactly one octet. The identifier is unknown as well, yet the answer is
        // damaged, so a malformed parameter takes precedence over an unknown algorithm.
        QTest::newRow("a BOOLEAN of two octets") << der::sequence({der::oid("1.2.3.4"), der::tlv(0x01, "ab")})
                                                 << kDamaged;
    }

    void readsEncryptionSchemes()
    {
        QFETCH(QByteArray, algorithm);
        QFETCH(QString, expected);
        PbeScheme scheme;
        const keymantle::Status status = PbeScheme::fromDer(
            reinterpret_cast<const unsigned char *>(algorithm.constData()), std::size_t(algorithm.size()), scheme);
        QCOMPARE(status.message(), expected);
        // Reached only if the message matched. A scheme that was read must give back the very
        // octets it came from, optional fields left out or stated alike.
        if (status.isOk())
            QCOMPARE(scheme.der().toByteArray(), algorithm);
    }

    // A salt written over another: the lengths around it fit, the IV after it is found where it moved.
    void replacesSaltsOfAnyLength_data()
    {
        QTest::addColumn<int>("oldLength");
        QTest::addColumn<int>("newLength");
        QTest::newRow("as long, in place") << 8 << 8;
        QTest::newRow("empty to 8") << 0 << 8;
        QTest::newRow("empty to 16") << 0 << 16;
        // With 200 octets the salt's own header grows from 2 octets to 3, and the PBKDF2
        // parameters go from 20 octets of content to 221. Every enclosing SEQUENCE passes 127 and
        // needs a longer length field, so the salt's start moves too. The 16-octet row keeps all
        // lengths short.
        QTest::newRow("lengths turn long-form") << 0 << 200;
        QTest::newRow("shorter") << 16 << 8;
    }

    void replacesSaltsOfAnyLength()
    {
        QFETCH(int, oldLength);
        QFETCH(int, newLength);
        const QByteArray iv(16, '\x2a');
        const auto algorithm = [&](const QByteArray &salt) {
            // Building the expected result from scratch with the new salt gives a reference that
            // owes nothing to replaceSalt.
            return pbes2(pbkdf2({der::octetString(salt), der::integer(2048), prf()}), aes256(der::octetString(iv)));
        };
        const QByteArray oldSalt(oldLength, '\x01');
        const QByteArray newSalt(newLength, '\x07');
        const QByteArray before = algorithm(oldSalt);
        keymantle::SecretBytes der(before);
        // Past the OCTET STRING's two header octets.
        const keymantle::DerRange oldRange{
            std::size_t(before.indexOf(der::octetString(oldSalt) + der::integer(2048)) + 2), std::size_t(oldLength)};
        // A copy, because replaceSalt updates the range it is given, while the old one is still
        // needed for the last comparison.
        keymantle::DerRange salt = oldRange;
        keymantle::DerRange ivRange{std::size_t(before.lastIndexOf(iv)), std::size_t(iv.size())};
        QVERIFY(keymantle::replaceSalt(der, salt, newSalt, &ivRange));
        const QByteArray after = der.toByteArray();
        QCOMPARE(after, algorithm(newSalt));
        QCOMPARE(after.mid(int(salt.offset), int(salt.size)), newSalt);
        QCOMPARE(after.mid(int(ivRange.offset), int(ivRange.size)), iv);
        // Takes each salt range with its own buffer, since the two may differ in place and length;
        // here the IV has moved but not changed.
        QVERIFY(keymantle::sameButSaltAndIv(keymantle::SecretBytes(before), oldRange, der, salt, ivRange));
    }

    void readsMacData_data()
    {
        QTest::addColumn<QByteArray>("macData");
        QTest::addColumn<QString>("expected");

        const QByteArray salt = der::octetString(kSalt);
        const QByteArray count = der::integer(2048);
        QTest::newRow("SHA-1") << macData(kSha1, 20, {salt, count}) << QString();
        // The count is optional in MacData, unlike in the PKCS#12 PBE parameters, where leaving it
        // out is damage.
        QTest::newRow("SHA-1, count left out") << macData(kSha1, 20, {salt}) << QString();
        QTest::newRow("SHA-1, no NULL") << macData(der::sequence({der::oid("1.3.14.3.2.26")}), 20, {salt, count})
                                        << QString();
        // SHA-1 yields 20 octets, so 19 cannot be its MAC.
        QTest::newRow("MAC of the wrong length") << macData(kSha1, 19, {salt, count}) << kDamaged;
        QTest::newRow("count padded") << macData(kSha1, 20, {salt, der::integerBytes(QByteArray("\x00\x01", 2))})
                                      << kDamaged;
        QTest::newRow("count 0") << macData(kSha1, 20, {salt, der::integer(0)}) << kDamaged;
        QTest::newRow("salt an INTEGER") << macData(kSha1, 20, {der::integer(1), count}) << kDamaged;
        QTest::newRow("field after the count") << macData(kSha1, 20, {salt, count, der::null()}) << kDamaged;
        QTest::newRow("unknown digest") << macData(der::sequence({der::oid("1.2.3.4"), der::null()}), 20, {salt, count})
                                        << unsupported(QStringLiteral("algoritmo 1.2.3.4"));
        const QByteArray keyLength = der::integer(32);
        // The salt and count in the PBKDF2 fields are separate from those after the digest part;
        // here the counts are 2048 and 1.
        QTest::newRow("PBMAC1") << macData(pbmac1({salt, count, keyLength, prf()}), 32, {salt, der::integer(1)})
                                << QString();
        // PBES2 can do without a key length, as its cipher fixes one; here its absence is refused.
        QTest::newRow("PBMAC1 without key length") << macData(pbmac1({salt, count, prf()}), 32, {salt})
                                                   << unsupported(QStringLiteral("PBMAC1 sin longitud de clave"));
        // 16 octets of key against the 32 of HMAC-SHA-256: well formed, hence unsupported, while
        // -1 and 5000 below are damaged.
        QTest::newRow("PBMAC1 key shorter than its HMAC")
            << macData(pbmac1({salt, count, der::integer(16), prf()}), 32, {salt})
            << unsupported(QStringLiteral("clave PBMAC1 más corta que su HMAC"));
        QTest::newRow("PBMAC1 key length negative") << macData(pbmac1({salt, count, der::integer(-1), prf()}), 32, {salt})
                                                    << kDamaged;
        QTest::newRow("PBMAC1 key too long") << macData(pbmac1({salt, count, der::integer(5000), prf()}), 32, {salt})
                                             << kDamaged;
        // 1 << 30 is 1073741824, which still fits an int and is over the limit.
        QTest::newRow("PBMAC1 count above the limit")
            << macData(pbmac1({salt, der::integer(1 << 30), keyLength, prf()}), 32, {salt})
            << keymantle::Status::tooManyIterations(1073741824, 10000000).message();
        QTest::newRow("PBMAC1 unknown HMAC") << macData(pbmac1({salt, count, keyLength, prf()}, prf("1.2.3.4")), 32, {salt})
                                             << unsupported(QStringLiteral("algoritmo 1.2.3.4"));
        QTest::newRow("PBMAC1 MAC of the wrong length") << macData(pbmac1({salt, count, keyLength, prf()}), 20, {salt})
                                                        << kDamaged;
        QTest::newRow("PBMAC1 without parameters")
            << macData(der::sequence({der::oid("1.2.840.113549.1.5.14")}), 32, {salt}) << kDamaged;
    }

    void readsMacData()
    {
        // Inside this slot the name hides the helper function macData. QFETCH looks columns up by
        // variable name, so it has to match the one added in the data function.
        QFETCH(QByteArray, macData);
        QFETCH(QString, expected);
        MacScheme scheme;
        const keymantle::Status status = MacScheme::fromDer(
            reinterpret_cast<const unsigned char *>(macData.constData()), std::size_t(macData.size()), scheme);
        QCOMPARE(status.message(), expected);
    }
};

// Runs without a GUI application. The moc include after it is needed because the Q_OBJECT class is
// defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSchemes)
#include "tst_schemes.moc"
