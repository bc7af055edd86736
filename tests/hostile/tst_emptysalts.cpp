/*
 * Builds PKCS#12 stores by hand with chosen salts left empty, changes their password and checks
 * the salts that come out. Each row's Shape says how the key, the certificates and the MAC are
 * protected; makeStore() encrypts the fixture's key and certificate accordingly and computes a
 * matching MAC, so the input opens normally. The test runs reprotect() twice on the same input and
 * reads the results with the inspector. It then compares salt lengths with the row's list, salts
 * between the two runs, and contents with the original.
 */
#include "support/craft.h"
#include "support/derwriter.h"
#include "hostile_support.h"
#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>
#include "support/peeropenssl.h"

#include <QTemporaryDir>
#include <QtTest>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>

using namespace hostile;

// Files whose writer left a salt empty: their new keys must not follow from
// the new password alone, so each such salt is renewed at its usual length.
class TestEmptySalts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void renewsEmptySaltsAtTheirUsualLength_data();
    void renewsEmptySaltsAtTheirUsualLength();

private:
    Fixture m_fixture;
};

namespace {

// Used wherever a row leaves a salt alone. Its 8 bytes are also why untouched salts are expected
// at length 8, even under PBES2.
const QByteArray kSalt("\x51\x52\x53\x54\x55\x56\x57\x58", 8);
constexpr int kIterations = 2048;

const char *const kHmacWithSha256 = "1.2.840.113549.2.9";

QByteArray hmacWithSha256() { return der::sequence({der::oid(kHmacWithSha256), der::null()}); }

// PBKDF2-params with HMAC-SHA256, a key length where one is given.
QByteArray pbkdf2(const QByteArray &salt, int keyLength = 0)
{
    // The order is fixed by the standard: salt, iterations, optional key length, then the
    // pseudorandom function. A length of 0 leaves that field out, as pbes2Aes() does; PBMAC1
    // states it.
    QList<QByteArray> fields{der::octetString(salt), der::integer(kIterations)};
    if (keyLength > 0)
        fields << der::integer(keyLength);
    fields << hmacWithSha256();
    return der::sequence({der::oid("1.2.840.113549.1.5.12"), der::sequence(fields)});
}

QByteArray pbes2Aes(const QByteArray &salt)
{
    // AES-256-CBC with a fixed 16-byte IV. Only the salt varies between rows, so an empty one is
    // the sole difference under test.
    const QByteArray cipher =
        der::sequence({der::oid("2.16.840.1.101.3.4.1.42"), der::octetString(QByteArray(16, '\x2a'))});
    return der::sequence({der::oid("1.2.840.113549.1.5.13"), der::sequence({pbkdf2(salt), cipher})});
}

QByteArray pkcs12TripleDes(const QByteArray &salt)
{
    // This scheme derives both the Triple-DES key and its IV from the password and salt, so no IV
    // is stored beside them.
    return der::sequence(
        {der::oid("1.2.840.113549.1.12.1.3"), der::sequence({der::octetString(salt), der::integer(kIterations)})});
}

QByteArray hmac(const EVP_MD *digest, const QByteArray &key, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(digest, key.constData(), key.size(), reinterpret_cast<const unsigned char *>(data.constData()),
         std::size_t(data.size()), out, &length);
    // The result has the digest's own length: 20 bytes for SHA-1, 32 for SHA-256.
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

// RFC 7292 appendix B: an HMAC-SHA1 under a key from the PKCS#12 derivation.
QByteArray pkcs12MacData(const QByteArray &authSafe, const QByteArray &salt, const QString &password)
{
    const QByteArray pass = password.toUtf8();
    QByteArray key(20, '\0');
    // The derivation takes a non-const salt pointer, so it is given a copy to leave the caller's
    // array alone.
    QByteArray saltCopy = salt;
    // The MAC purpose makes this key differ from an encryption key derived from the same password
    // and salt.
    PKCS12_key_gen_utf8(pass.constData(), pass.size(), reinterpret_cast<unsigned char *>(saltCopy.data()),
                        saltCopy.size(), PKCS12_MAC_ID, kIterations, key.size(),
                        reinterpret_cast<unsigned char *>(key.data()), EVP_sha1());
    return craft::macData(hmac(EVP_sha1(), key, authSafe), salt, der::integer(kIterations));
}

// RFC 9579: PBMAC1 with PBKDF2 and HMAC-SHA256, MacData's own salt beside it.
QByteArray pbmac1MacData(const QByteArray &authSafe, const QByteArray &kdfSalt, const QByteArray &macSalt,
                         const QString &password)
{
    const QByteArray pass = password.toUtf8();
    // These 32 bytes are both the length derived here and the length written into the parameters
    // below; the two must agree or the MAC will not verify.
    QByteArray key(32, '\0');
    PKCS5_PBKDF2_HMAC(pass.constData(), pass.size(), reinterpret_cast<const unsigned char *>(kdfSalt.constData()),
                      kdfSalt.size(), kIterations, EVP_sha256(), key.size(),
                      reinterpret_cast<unsigned char *>(key.data()));
    const QByteArray algorithm = der::sequence(
        {der::oid("1.2.840.113549.1.5.14"), der::sequence({pbkdf2(kdfSalt, key.size()), hmacWithSha256()})});
    const QByteArray digestInfo = der::sequence({algorithm, der::octetString(hmac(EVP_sha256(), key, authSafe))});
    // PBMAC1 takes its salt and iterations from the parameters inside the algorithm. The outer
    // salt and the count of 1 fill MacData's fields without entering the calculation.
    return der::sequence({digestInfo, der::octetString(macSalt), der::integer(1)});
}

enum class Mac { Pkcs12, Pbmac1 };

struct Shape {
    QByteArray keyAlgorithm;
    QByteArray certificateAlgorithm; // empty: the certificate in a plain safe
    Mac mac = Mac::Pkcs12;
    // For Mac::Pkcs12 this salts the key derivation. For Mac::Pbmac1 it is only MacData's outer
    // salt, and pbmac1Salt feeds the derivation instead.
    QByteArray macSalt;
    QByteArray pbmac1Salt;
};

QByteArray makeStore(const Fixture &fixture, const Shape &shape, const QString &password)
{
    // The same algorithm bytes are used to encrypt and are stored in the file, so a reader derives
    // the key from exactly the salt used here, empty or not.
    const QByteArray keyInfo = craft::encryptedKeyInfo(
        shape.keyAlgorithm, craft::pbeEncrypt(shape.keyAlgorithm, fixture.keyPkcs8, password));
    const QByteArray keySafe =
        craft::dataSafe(craft::safeContents({craft::shroudedKeyBag(keyInfo, {craft::friendlyName("clave")})}));
    const QByteArray certificates = craft::safeContents({craft::certificateBag(fixture.certificate)});
    const QByteArray certificateSafe = shape.certificateAlgorithm.isEmpty()
        ? craft::dataSafe(certificates)
        : craft::encryptedSafe(shape.certificateAlgorithm,
                               craft::pbeEncrypt(shape.certificateAlgorithm, certificates, password));
    // The certificate safe comes before the key safe, which fixes the order of the lengths each
    // row expects. The MAC covers these exact bytes, so it is computed after they are final.
    const QByteArray authSafe = craft::authenticatedSafe({certificateSafe, keySafe});
    const QByteArray macData = shape.mac == Mac::Pkcs12
        ? pkcs12MacData(authSafe, shape.macSalt, password)
        : pbmac1MacData(authSafe, shape.pbmac1Salt, shape.macSalt, password);
    return craft::pfxWithMacData(authSafe, macData);
}

// Every salt of the file in reading order: the MAC's (PBMAC1's own for
// PBMAC1), then each encrypted safe's and shrouded bag's.
QList<QByteArray> saltsOf(const P12Info &info)
{
    // The MAC salt is added whatever the store holds, so it is entry 0, which the PBMAC1 check
    // relies on.
    QList<QByteArray> salts{info.mac.salt};
    for (const SafeInfo &safe : info.safes) {
        if (safe.encrypted)
            salts << safe.scheme.salt;
        for (const BagInfo &bag : safe.bags) {
            if (bag.encrypted)
                salts << bag.scheme.salt;
        }
    }
    return salts;
}

// What each bag holds, its attributes and its decrypted content.
QList<QByteArray> contentsOf(const P12Info &info)
{
    QList<QByteArray> contents;
    for (const SafeInfo &safe : info.safes) {
        // Two entries for each bag, in file order, so a bag that is lost, added or moved shows up
        // as well as one that is altered.
        for (const BagInfo &bag : safe.bags)
            contents << bag.attributes << bag.content;
    }
    return contents;
}

QList<int> lengthsOf(const QList<QByteArray> &salts)
{
    QList<int> lengths;
    for (const QByteArray &salt : salts)
        lengths << salt.size();
    return lengths;
}

} // namespace

// Lets a Shape be stored in a QVariant, as addColumn and QFETCH require.
Q_DECLARE_METATYPE(Shape)

void TestEmptySalts::initTestCase()
{
    m_fixture = makeFixture(currentPassword());
    // The stores are built from these two parts rather than from the fixture's own file; empty
    // ones would make the later checks meaningless.
    QVERIFY(!m_fixture.keyPkcs8.isEmpty() && !m_fixture.certificate.isEmpty());
}

void TestEmptySalts::renewsEmptySaltsAtTheirUsualLength_data()
{
    QTest::addColumn<Shape>("shape");
    QTest::addColumn<QList<int>>("saltLengths"); // after the change, in saltsOf's order

    const QByteArray none;
    // Read as MAC, then key: the MAC salt keeps its 8 bytes, and the empty PBES2 salt comes back
    // at 16.
    QTest::newRow("PBES2 key") << Shape{pbes2Aes(none), {}, Mac::Pkcs12, kSalt, {}} << QList<int>{8, 16};
    QTest::newRow("PKCS#12 PBE key") << Shape{pkcs12TripleDes(none), {}, Mac::Pkcs12, kSalt, {}} << QList<int>{8, 8};
    // Three lengths, as the certificate safe is now encrypted too: MAC, certificate safe, key bag.
    QTest::newRow("PKCS#12 PBE safe") << Shape{pbes2Aes(kSalt), pkcs12TripleDes(none), Mac::Pkcs12, kSalt, {}}
                                      << QList<int>{8, 8, 8};
    QTest::newRow("PBES2 safe") << Shape{pbes2Aes(kSalt), pbes2Aes(none), Mac::Pkcs12, kSalt, {}}
                                << QList<int>{8, 16, 8};
    QTest::newRow("MAC") << Shape{pbes2Aes(kSalt), {}, Mac::Pkcs12, none, {}} << QList<int>{8, 8};
    // The first length is that of the PBKDF2 salt inside PBMAC1, renewed at 16 bytes; the outer
    // MacData salt is not in the list.
    QTest::newRow("PBMAC1") << Shape{pbes2Aes(kSalt), {}, Mac::Pbmac1, kSalt, none} << QList<int>{16, 8};
    QTest::newRow("PBMAC1, MacData salt empty too")
        << Shape{pbes2Aes(kSalt), {}, Mac::Pbmac1, none, none} << QList<int>{16, 8};
    // Every kind at once: the MAC gets 8 bytes, the PBES2 safe 16 and the PKCS#12 PBE key 8.
    QTest::newRow("every salt") << Shape{pkcs12TripleDes(none), pbes2Aes(none), Mac::Pkcs12, none, {}}
                                << QList<int>{8, 16, 8};
}

void TestEmptySalts::renewsEmptySaltsAtTheirUsualLength()
{
    QFETCH(Shape, shape);
    QFETCH(QList<int>, saltLengths);
    const QByteArray input = makeStore(m_fixture, shape, currentPassword());
    const P12Info before = inspectPkcs12(input, utf8Password(currentPassword()));
    QVERIFY2(openFailure(before).isEmpty(), qPrintable(openFailure(before)));
    // Proves the store really carries an empty salt; otherwise the row would pass without testing
    // a renewal.
    QVERIFY(lengthsOf(saltsOf(before)).contains(0));

    QByteArray first;
    QByteArray second;
    const keymantle::Status status = keymantle::reprotect(input, currentPassword(), newPassword(), first);
    QVERIFY2(status.isOk(), qPrintable(status.message()));
    // A second run on the same input, kept only to compare its salts with the first.
    QVERIFY(keymantle::reprotect(input, currentPassword(), newPassword(), second).isOk());

    const P12Info after = inspectPkcs12(first, utf8Password(newPassword()));
    QVERIFY2(openFailure(after).isEmpty(), qPrintable(openFailure(after)));
    const QString problem = changeProblem(before, first, utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(contentsOf(after), contentsOf(before));
    const QList<QByteArray> salts = saltsOf(after);
    QCOMPARE(lengthsOf(salts), saltLengths);
    // Fresh, not a constant of the right length.
    const QList<QByteArray> otherSalts = saltsOf(inspectPkcs12(second, utf8Password(newPassword())));
    // Must hold before the loop, which uses one index for both lists.
    QCOMPARE(otherSalts.size(), salts.size());
    for (int i = 0; i < salts.size(); ++i)
        QVERIFY2(salts[i] != otherSalts[i], qPrintable(QStringLiteral("salt %1 repeats").arg(i)));
    // PBMAC1's MacData salt, unused, is renewed only where it repeated the PBKDF2 salt.
    if (shape.mac == Mac::Pbmac1) {
        // With an outer salt of kSalt and an empty PBKDF2 salt the two differ, so kSalt must stay.
        // When both are empty they repeat, and the outer salt must follow the new PBKDF2 salt,
        // salts[0].
        const bool repeated = shape.macSalt == shape.pbmac1Salt;
        QVERIFY2(after.mac.fixed.contains("macsalt=" + (repeated ? salts[0] : shape.macSalt).toHex()),
                 after.mac.fixed.constData());
    }
    // The old password must no longer open the result.
    QVERIFY(!openFailure(inspectPkcs12(first, utf8Password(currentPassword()))).isEmpty());

    if (shape.mac == Mac::Pkcs12) {
        QTemporaryDir scratch;
        const QString path = scratch.filePath(QStringLiteral("changed.p12"));
        QVERIFY(writeFile(path, first));
        // A second opinion from OpenSSL, so that the result does not rest on the inspector alone.
        QVERIFY(testsupport::opensslOpens(path, newPassword().toUtf8(), testsupport::OpensslCheck(), scratch.path()));
    }
}

QTEST_GUILESS_MAIN(TestEmptySalts)
#include "tst_emptysalts.moc"
