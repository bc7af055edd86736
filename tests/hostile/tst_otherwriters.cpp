/*
 * Runs the library over PKCS #12 files of unusual shape and checks that each is either changed
 * completely or refused with one exact sentence. A Shape says how a row departs from an ordinary
 * file, and fileOf turns it into bytes. OpenSSL is the independent judge: the encrypted parts are
 * decrypted before the change with the old password and after it with the new one, and must match
 * byte for byte. The legacy context has to become the default before the fixture and the rows are
 * made, and the previous one returns at the end.
 */
#include "support/craft.h"
#include "support/derwriter.h"
#include "hostile_support.h"
#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>
#include "support/legacycontext.h"
#include "support/ossl.h"

#include <QtTest>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

using namespace hostile;
using namespace testsupport;

// Files that OpenSSL 3.0 opens with their one password, in shapes other
// writers produce: each must change without losing a byte of what is
// encrypted, or be refused with its real reason, never as a wrong password,
// damage or mixed passwords.
class TestOtherWriters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void changedOrRefusedForTheRealReason_data();
    void changedOrRefusedForTheRealReason();

private:
    // Made once in initTestCase, which QTest runs before it asks for the rows, so the _data
    // function can build on it.
    Fixture m_fixture;
    // Stays null until the switch of context has succeeded, which is how cleanupTestCase knows
    // whether there is anything to restore.
    OSSL_LIB_CTX *m_previousDefault = nullptr;
};

namespace {

const char *const secretBagOid = "1.2.840.113549.1.12.10.1.5";

// What each encrypted safe and each shrouded key in a plain safe decrypts to,
// byte for byte, through OpenSSL; "-" for one that does not decrypt.
QList<QByteArray> decryptedParts(const QByteArray &p12Bytes, const QString &password)
{
    QList<QByteArray> parts;
    const Pkcs12Ptr p12 = decodePkcs12(p12Bytes);
    const SafesPtr safes(p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr);
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted) {
            const PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
            const QByteArray plain = craft::pbeDecrypt(
                derOf<X509_ALGOR, i2d_X509_ALGOR>(content->algorithm), octetsOf(content->enc_data), password);
            // An empty result becomes "-", so the part keeps its place in the list and the test
            // can look for it.
            parts << (plain.isEmpty() ? QByteArray("-") : plain);
            continue;
        }
        // A safe that is not plain data gives null here and is passed over by the loop condition.
        const BagsPtr bags(PKCS12_unpack_p7data(safe));
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            // Null for a bag that is not a shrouded key: certificates and nested bags add nothing
            // to the list, and nested bags are not searched for keys.
            const X509_SIG *sealed = PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(bags.get(), j));
            if (!sealed)
                continue;
            const X509_ALGOR *algorithm = nullptr;
            const ASN1_OCTET_STRING *data = nullptr;
            X509_SIG_get0(sealed, &algorithm, &data);
            const QByteArray plain = craft::pbeDecrypt(derOf<X509_ALGOR, i2d_X509_ALGOR>(algorithm),
                                                       octetsOf(data), password);
            parts << (plain.isEmpty() ? QByteArray("-") : plain);
        }
    }
    // The test requires an empty error queue after reprotect, so whatever this decoding and
    // decrypting left there must go first.
    ERR_clear_error();
    return parts;
}

// An Ed25519 key as Bouncy Castle writes it: OneAsymmetricKey (RFC 5958),
// version 2, the public key attached as [1].
QByteArray ed25519OneAsymmetricKey()
{
    const KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    unsigned char privateKey[32];
    unsigned char publicKey[32];
    // The lengths go in as the room available and come back as the bytes written.
    size_t privateLength = sizeof privateKey;
    size_t publicLength = sizeof publicKey;
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), privateKey, &privateLength) != 1
        || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicLength) != 1)
        return QByteArray();
    // The first byte of a BIT STRING's contents counts its unused bits. A key of 32 whole bytes
    // leaves none, so the contents are a 0 and the key, 33 bytes.
    const QByteArray bitString = '\0' + QByteArray(reinterpret_cast<const char *>(publicKey), int(publicLength));
    // Versions are numbered from 0, so the integer 1 means version 2. The private key is wrapped
    // twice: the inner OCTET STRING is the Ed25519 key itself, the outer one the field that
    // carries it.
    return der::sequence(
        {der::integer(1), der::sequence({der::oid("1.3.101.112")}),
         der::octetString(der::octetString(QByteArray(reinterpret_cast<const char *>(privateKey), int(privateLength)))),
         der::implicitPrimitive(1, bitString)});
}

QByteArray nested(int levels, const QByteArray &innermostBag)
{
    // Works from bag to bag: each level puts the bag so far alone into a SafeContents and wraps
    // that in a new bag. With 0 levels the innermost bag comes back as it was.
    QByteArray bag = innermostBag;
    for (int i = 0; i < levels; ++i)
        bag = craft::nestedBag(craft::safeContents({bag}));
    return bag;
}

// A file whose key is sealed under algorithm, its bytes followed by keyTail, and whose
// certificate safe is encrypted under safeAlgorithm, its plaintext followed by safeTail.
struct Shape
{
    QByteArray keyPlaintext;
    // Joined to the key before encryption, so it lies inside the padding and comes out again right
    // behind the key.
    QByteArray keyTail;
    QList<QByteArray> plainBags;
    QList<QByteArray> encryptedBags;
    QByteArray safeTail;
    QByteArray safeAlgorithm = craft::pbes1Algorithm(der::integer(2048));
    // Added behind the finished file, so the MAC does not cover it.
    QByteArray fileTail;
};

QByteArray fileOf(const Shape &shape)
{
    // Built once and used twice, to encrypt the key and to describe that encryption in the bag;
    // the two must agree or the key could not be decrypted.
    const QByteArray keyAlgorithm = craft::pbes1Algorithm(der::integer(2048));
    QList<QByteArray> plainBags{craft::shroudedKeyBag(craft::encryptedKeyInfo(
        keyAlgorithm, craft::pbeEncrypt(keyAlgorithm, shape.keyPlaintext + shape.keyTail, currentPassword())))};
    plainBags << shape.plainBags;
    const QByteArray encrypted = craft::pbeEncrypt(
        shape.safeAlgorithm, craft::safeContents(shape.encryptedBags) + shape.safeTail, currentPassword());
    const QByteArray authenticatedSafe = craft::authenticatedSafe(
        {craft::dataSafe(craft::safeContents(plainBags)), craft::encryptedSafe(shape.safeAlgorithm, encrypted)});
    return craft::pfx(authenticatedSafe, currentPassword(), 2048) + shape.fileTail;
}

QString unsupported(const QString &what)
{
    // The sentence is spelled out here instead of being taken from the library's catalogue, so a
    // change of wording there makes the row fail.
    return QStringLiteral("No admitido: %1; pida otro P12.").arg(what);
}

} // namespace

void TestOtherWriters::initTestCase()
{
    // OpenSSL reads some of these shapes only with the legacy provider; every
    // test function runs on this thread.
    QVERIFY(legacyContext());
    // The call returns the default it replaces. The fixture is made after it, already under the
    // legacy context.
    m_previousDefault = OSSL_LIB_CTX_set0_default(legacyContext());
    QVERIFY(m_previousDefault);
    m_fixture = makeFixture(currentPassword());
}

void TestOtherWriters::cleanupTestCase()
{
    if (m_previousDefault)
        OSSL_LIB_CTX_set0_default(m_previousDefault);
}

void TestOtherWriters::changedOrRefusedForTheRealReason_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("opensslOpens"); // with its one password, as the issue found
    QTest::addColumn<QString>("expectedError");

    const QByteArray certificate = craft::certificateBag(m_fixture.certificate, {craft::friendlyName("firma")});
    const QByteArray zeros(8, '\0');
    // Every row starts from the same ordinary file, with the fixture's key and one named
    // certificate, and its lambda changes just the part the row is about.
    const auto file = [&](auto change) {
        Shape shape;
        shape.keyPlaintext = m_fixture.keyPkcs8;
        shape.encryptedBags = {certificate};
        change(shape);
        return fileOf(shape);
    };

    QTest::newRow("zero bytes after a decrypted key")
        << file([&](Shape &s) { s.keyTail = zeros; }) << true << QString();
    QTest::newRow("zero bytes after a decrypted SafeContents")
        << file([&](Shape &s) { s.safeTail = zeros; }) << true << QString();
    // With no keyLength, the key size must come from the RC2 version number in the parameters: 160
    // stands for 40 effective bits, and 120 in the next row for 64.
    QTest::newRow("PBES2 with RC2 of 40 bits and no keyLength")
        << file([&](Shape &s) { s.safeAlgorithm = craft::pbes2Rc2Algorithm(160); }) << true << QString();
    QTest::newRow("PBES2 with RC2 of 64 bits and no keyLength")
        << file([&](Shape &s) { s.safeAlgorithm = craft::pbes2Rc2Algorithm(120); }) << true << QString();
    QTest::newRow("Ed25519 key as version-2 PKCS#8 with its public key")
        << file([&](Shape &s) { s.keyPlaintext = ed25519OneAsymmetricKey(); }) << false << QString();
    QTest::newRow("secret bag whose value is a bare OCTET STRING")
        << file([&](Shape &s) { s.encryptedBags << craft::anyBag(secretBagOid, der::octetString("clave de sesión")); })
        << false << QString();
    QTest::newRow("bags nested 9 levels deep")
        << file([&](Shape &s) { s.plainBags << nested(9, certificate); }) << true << QString();
    // The deepest nesting still changed; one more level, in the next row, is refused.
    QTest::newRow("bags nested 16 levels deep")
        << file([&](Shape &s) { s.encryptedBags << nested(16, certificate); }) << false << QString();

    QTest::newRow("bags nested 17 levels deep")
        << file([&](Shape &s) { s.plainBags << nested(17, certificate); }) << false
        << unsupported(QStringLiteral("entradas anidadas en más de 16 niveles"));
    const QString trailing = keymantle::Status::trailingData().message();
    QTest::newRow("zero bytes after the file") << file([&](Shape &s) { s.fileTail = zeros; }) << true << QString();
    // Eight zeros alone are accepted in the row before, so this one fails if the tail is judged by
    // its first bytes instead of all nine.
    QTest::newRow("zero bytes and then a one after the file")
        << file([&](Shape &s) { s.fileTail = zeros + '\x01'; }) << true << trailing;
    QTest::newRow("text after the file") << file([&](Shape &s) { s.fileTail = "firma: AC ORVEK\n"; }) << true
                                         << trailing;
    QTest::newRow("other bytes after a decrypted key")
        << file([&](Shape &s) { s.keyTail = "\x05\x00"; }) << true
        << QStringLiteral("Una parte del archivo no se puede leer; pida otro P12.");
}

void TestOtherWriters::changedOrRefusedForTheRealReason()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, opensslOpens);
    QFETCH(QString, expectedError);

    const P12Info before = inspectPkcs12(input, utf8Password(currentPassword()));
    const bool opensslRead = openFailure(before).isEmpty();
    // A false in the column demands nothing: OpenSSL may then open the file or not.
    if (opensslOpens)
        QVERIFY2(opensslRead, qPrintable(openFailure(before)));
    const QList<QByteArray> decryptedBefore = decryptedParts(input, currentPassword());
    QVERIFY(!decryptedBefore.contains("-"));

    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    // Holds for changes and refusals alike: the library must leave no OpenSSL error queued on the
    // caller's thread.
    QCOMPARE(ERR_peek_error(), 0UL);
    if (!expectedError.isEmpty()) {
        QVERIFY(!status.isOk());
        QCOMPARE(status.message(), expectedError);
        // A refusal must not hand back part of a file.
        QVERIFY(output.isEmpty());
        return;
    }
    QVERIFY2(status.isOk(), qPrintable(status.message()));
    // The lists follow the order of the file, so a part that was lost, added or moved shows up
    // here as well as one whose bytes changed.
    QCOMPARE(decryptedParts(output, newPassword()), decryptedBefore);
    // The fuller comparison starts from what OpenSSL read before the change. Where it could not
    // open the input there is nothing to compare with, and the decrypted bytes above are the whole
    // check.
    if (opensslRead) {
        const QString problem = changeProblem(before, output, utf8Password(newPassword()));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
}

QTEST_GUILESS_MAIN(TestOtherWriters)
#include "tst_otherwriters.moc"
