#include "craft.h"
#include "derwriter.h"
#include "hostile_support.h"
#include "p12inspector.h"
#include "reprotect_p.h"
#include "support/ossl.h"

#include <QtTest>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

using namespace hostile;
using namespace testsupport;

// Shapes that the standard allows or that other writers produce, crafted by
// hand: each must be changed without leaving anything under the old password,
// or refused with a sentence that names the real reason.
class TestUnusualShapes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secretKeysAreReprotected_data();
    void secretKeysAreReprotected();
    void encryptedPartsThatWouldBeCopiedAreRefused_data();
    void encryptedPartsThatWouldBeCopiedAreRefused();

private:
    QByteArray fileWith(const QList<QByteArray> &bags) const;

    Fixture m_fixture;
    QByteArray m_sealedKey; // the fixture's key as an EncryptedPrivateKeyInfo under the current password
};

namespace {

const char *const shroudedKeyBagOid = "1.2.840.113549.1.12.10.1.2";
const char *const unknownOid = "1.3.6.1.4.1.55555.7";

struct SecretKeys
{
    int opening = 0; // secret bags whose encrypted key opens with the password
    QStringList forms;  // "bare" or "wrapped", in file order
};

// Reads every secret bag through OpenSSL's own PKCS#12 functions and tries
// the password on the encrypted key each holds, whatever its wrapping.
SecretKeys secretKeysOf(const QByteArray &p12Bytes, const QString &password)
{
    SecretKeys result;
    const QByteArray pass = password.toUtf8();
    const Pkcs12Ptr p12 = decodePkcs12(p12Bytes);
    const SafesPtr safes(p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr);
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_data)
            continue;
        const BagsPtr bags(PKCS12_unpack_p7data(safe));
        for (int j = 0; bags && j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            if (PKCS12_SAFEBAG_get_nid(bag) != NID_secretBag)
                continue;
            const ASN1_TYPE *value = PKCS12_SAFEBAG_get0_bag_obj(bag);
            if (!value || (value->type != V_ASN1_SEQUENCE && value->type != V_ASN1_OCTET_STRING))
                continue;
            result.forms << (value->type == V_ASN1_SEQUENCE ? "bare" : "wrapped");
            const unsigned char *keyInfo = value->value.asn1_string->data;
            const X509SigPtr sealed(d2i_X509_SIG(nullptr, &keyInfo, value->value.asn1_string->length));
            const PrivateKeyInfoPtr key(sealed ? PKCS8_decrypt(sealed.get(), pass.constData(), pass.size()) : nullptr);
            result.opening += key ? 1 : 0;
        }
    }
    ERR_clear_error();
    return result;
}

QString unsupported(const QString &what)
{
    return QStringLiteral("No se puede cambiar la contraseña: este programa no admite %1.").arg(what);
}

} // namespace

void TestUnusualShapes::initTestCase()
{
    m_fixture = makeFixture(currentPassword());
    m_sealedKey = craft::encryptKey(m_fixture.keyPkcs8, currentPassword(), 1);
    QVERIFY(!m_sealedKey.isEmpty());
}

QByteArray TestUnusualShapes::fileWith(const QList<QByteArray> &bags) const
{
    const QByteArray certSafe = craft::dataSafe(craft::safeContents({craft::certificateBag(m_fixture.certificate)}));
    return craft::pfx(craft::authenticatedSafe({certSafe, craft::dataSafe(craft::safeContents(bags))}),
                      currentPassword());
}

void TestUnusualShapes::secretKeysAreReprotected_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("forms");

    QTest::newRow("encrypted key as the secret value itself (RFC 7292)")
        << fileWith({craft::secretBag(shroudedKeyBagOid, m_sealedKey, {craft::friendlyName("secreto")})})
        << QStringList{"bare"};
    QTest::newRow("encrypted key wrapped in an OCTET STRING (Java)")
        << fileWith({craft::secretBag(shroudedKeyBagOid, der::octetString(m_sealedKey))}) << QStringList{"wrapped"};
    QTest::newRow("both forms side by side")
        << fileWith({craft::secretBag(shroudedKeyBagOid, der::octetString(m_sealedKey)),
                     craft::secretBag(shroudedKeyBagOid, m_sealedKey)})
        << QStringList{"wrapped", "bare"};
}

void TestUnusualShapes::secretKeysAreReprotected()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, forms);
    const SecretKeys before = secretKeysOf(input, currentPassword());
    QCOMPARE(before.forms, forms);
    QCOMPARE(before.opening, forms.size());

    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    QVERIFY2(status.isOk(), qPrintable(status.message()));

    const SecretKeys underNew = secretKeysOf(output, newPassword());
    QCOMPARE(underNew.forms, forms);
    QCOMPARE(underNew.opening, forms.size());
    QCOMPARE(secretKeysOf(output, currentPassword()).opening, 0);
    QVERIFY(!output.contains(m_sealedKey));
}

void TestUnusualShapes::encryptedPartsThatWouldBeCopiedAreRefused_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expectedError");

    const QString refused =
        unsupported(QStringLiteral("datos cifrados con contraseña en una parte del archivo que no sabe volver a cifrar"));
    const QByteArray fakeEncryptedSafe =
        craft::encryptedSafe(craft::pbes2Algorithm(der::integer(1)), QByteArray(32, '\x5a'));

    QTest::newRow("encrypted key in a bag of unknown type") << fileWith({craft::anyBag(unknownOid, m_sealedKey)})
                                                            << refused;
    QTest::newRow("encrypted key in a secret bag of another type")
        << fileWith({craft::secretBag(unknownOid, der::octetString(m_sealedKey))}) << refused;
    QTest::newRow("encrypted key in an attribute")
        << fileWith({craft::certificateBag(m_fixture.certificate,
                                           {craft::attribute("1.3.6.1.4.1.55555.3", {m_sealedKey})})})
        << refused;
    QTest::newRow("encrypted key in an attribute of a shrouded key")
        << fileWith({craft::shroudedKeyBag(m_sealedKey,
                                           {craft::attribute("1.3.6.1.4.1.55555.3", {der::octetString(m_sealedKey)})})})
        << refused;
    QTest::newRow("encrypted safe inside a bag of unknown type")
        << fileWith({craft::anyBag(unknownOid, fakeEncryptedSafe)}) << refused;
    // Plain data in unknown places is copied as it is: nothing there needs a password.
    QTest::newRow("plain key in a bag of unknown type")
        << fileWith({craft::anyBag(unknownOid, der::octetString(m_fixture.keyPkcs8))}) << QString();
}

void TestUnusualShapes::encryptedPartsThatWouldBeCopiedAreRefused()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expectedError);

    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    QCOMPARE(ERR_peek_error(), 0UL);
    if (expectedError.isEmpty()) {
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        const P12Info before = inspectPkcs12(input, utf8Password(currentPassword()));
        QVERIFY2(openFailure(before).isEmpty(), qPrintable(openFailure(before)));
        const QString problem = changeProblem(before, output, utf8Password(newPassword()));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        return;
    }
    QCOMPARE(status.message(), expectedError);
    QVERIFY(output.isEmpty());

    // What the contents hold is told only once the MAC has shown the password right.
    const keymantle::Status wrong
        = keymantle::reprotect(input, QStringLiteral("otra-contraseña-9"), newPassword(), output);
    QCOMPARE(ERR_peek_error(), 0UL);
    QCOMPARE(wrong.message(), QStringLiteral("La contraseña actual no es correcta."));
    QVERIFY(output.isEmpty());
}

QTEST_GUILESS_MAIN(TestUnusualShapes)
#include "tst_unusualshapes.moc"
