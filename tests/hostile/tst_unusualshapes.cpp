#include "support/craft.h"
#include "support/derwriter.h"
#include "hostile_support.h"
#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>
#include "support/ossl.h"

#include <QtTest>

#include <openssl/err.h>
#include <openssl/pem.h>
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
    void zeroBytesAfterTheFileAreKept_data();
    void zeroBytesAfterTheFileAreKept();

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

using BioPtr = OpenSslPtr<BIO, BIO_free>;

QByteArray pemOf(const char *label, const QByteArray &der)
{
    QByteArray body = der.toBase64();
    for (int i = 64; i < body.size(); i += 65)
        body.insert(i, '\n');
    return "-----BEGIN " + QByteArray(label) + "-----\n" + body + "\n-----END " + QByteArray(label) + "-----\n";
}

// The same DER tree with every OBJECT IDENTIFIER's length in long form: valid
// BER that OpenSSL reads as it reads the DER.
QByteArray withLongFormOidLengths(const QByteArray &der)
{
    QByteArray out;
    for (int at = 0; at < der.size();) {
        const quint8 tag = quint8(der.at(at));
        int length = quint8(der.at(at + 1));
        int header = 2;
        if (length & 0x80) {
            const int octets = length & 0x7f;
            length = 0;
            for (int i = 0; i < octets; ++i)
                length = (length << 8) | quint8(der.at(at + 2 + i));
            header += octets;
        }
        const QByteArray content = der.mid(at + header, length);
        if (tag == 0x06)
            out += QByteArray("\x06\x81", 2) + char(length) + content;
        else
            out += der::tlv(tag, (tag & 0x20) ? withLongFormOidLengths(content) : content);
        at += header + length;
    }
    return out;
}

// The key in the PEM form older OpenSSL wrote (RFC 1421 headers), under the password.
QByteArray traditionalEncryptedPem(const QByteArray &pkcs8, const QString &password)
{
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(pkcs8.constData());
    const KeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, pkcs8.size()));
    const QByteArray pass = password.toUtf8();
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!key || !bio
        || PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<const unsigned char *>(pass.constData()),
                                                pass.size(), nullptr, nullptr)
            != 1)
        return QByteArray();
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(size));
}

// Whether OpenSSL opens the hidden key, PEM, base64 or BER, with the password.
bool opensWith(const QByteArray &hidden, const QString &password)
{
    const QByteArray pass = password.toUtf8();
    bool opened = false;
    if (hidden.startsWith("-----BEGIN")) {
        const BioPtr bio(BIO_new_mem_buf(hidden.constData(), hidden.size()));
        const KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char *>(pass.constData()))
                             : nullptr);
        opened = bool(key);
    } else if (!hidden.startsWith('\x30')) {
        opened = opensWith(QByteArray::fromBase64(hidden), password);
    } else {
        const unsigned char *cursor = reinterpret_cast<const unsigned char *>(hidden.constData());
        const X509SigPtr sealed(d2i_X509_SIG(nullptr, &cursor, hidden.size()));
        const PrivateKeyInfoPtr key(sealed ? PKCS8_decrypt(sealed.get(), pass.constData(), pass.size()) : nullptr);
        opened = bool(key);
    }
    ERR_clear_error();
    return opened;
}

QString unsupported(const QString &what)
{
    return QStringLiteral("No admitido: %1; pida otro P12.").arg(what);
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
    // What a reader would decode in the copied value and open with the current password.
    QTest::addColumn<QByteArray>("hidden");

    const QString refused =
        unsupported(QStringLiteral("una parte cifrada que no sabe volver a cifrar"));
    const QByteArray fakeEncryptedSafe =
        craft::encryptedSafe(craft::pbes2Algorithm(der::integer(1)), QByteArray(32, '\x5a'));

    QTest::newRow("encrypted key in a bag of unknown type") << fileWith({craft::anyBag(unknownOid, m_sealedKey)})
                                                            << refused << QByteArray();
    QTest::newRow("encrypted key in a secret bag of another type")
        << fileWith({craft::secretBag(unknownOid, der::octetString(m_sealedKey))}) << refused << QByteArray();
    QTest::newRow("encrypted key in an attribute")
        << fileWith({craft::certificateBag(m_fixture.certificate,
                                           {craft::attribute("1.3.6.1.4.1.55555.3", {m_sealedKey})})})
        << refused << QByteArray();
    QTest::newRow("encrypted key in an attribute of a shrouded key")
        << fileWith({craft::shroudedKeyBag(m_sealedKey,
                                           {craft::attribute("1.3.6.1.4.1.55555.3", {der::octetString(m_sealedKey)})})})
        << refused << QByteArray();
    QTest::newRow("encrypted safe inside a bag of unknown type")
        << fileWith({craft::anyBag(unknownOid, fakeEncryptedSafe)}) << refused << QByteArray();
    const QByteArray pem = pemOf("ENCRYPTED PRIVATE KEY", m_sealedKey);
    QTest::newRow("PEM encrypted key in a secret bag of unknown type")
        << fileWith({craft::secretBag(unknownOid, der::octetString(pem))}) << refused << pem;
    QTest::newRow("PEM encrypted key in a certificate bag's attribute")
        << fileWith({craft::certificateBag(m_fixture.certificate,
                                           {craft::attribute("1.3.6.1.4.1.55555.3", {der::tlv(0x0c, pem)})})})
        << refused << pem;
    QTest::newRow("PEM encrypted key as a certificate's friendly name")
        << fileWith({craft::certificateBag(m_fixture.certificate, {craft::friendlyName(QString::fromLatin1(pem))})})
        << refused << pem;
    const QByteArray longForm = withLongFormOidLengths(m_sealedKey);
    QTest::newRow("encrypted key with long-form OID lengths in a secret bag of unknown type")
        << fileWith({craft::secretBag(unknownOid, der::octetString(longForm))}) << refused << longForm;
    // BER chunks that split the identifier: only joining them shows it.
    const int split = m_sealedKey.indexOf(QByteArray::fromHex("2a864886f70d01")) + 4;
    const QByteArray chunked = QByteArray("\x24\x80", 2) + der::octetString(m_sealedKey.left(split))
        + der::octetString(m_sealedKey.mid(split)) + QByteArray(2, '\0');
    QTest::newRow("encrypted key in BER chunks that split its identifier, in a secret bag of unknown type")
        << fileWith({craft::secretBag(unknownOid, der::octetString(chunked))}) << refused << m_sealedKey;
    const QByteArray traditional = traditionalEncryptedPem(m_fixture.keyPkcs8, currentPassword());
    QTest::newRow("PEM key under Proc-Type: 4,ENCRYPTED in a bag of unknown type")
        << fileWith({craft::anyBag(unknownOid, der::octetString(traditional))}) << refused << traditional;
    const QByteArray base64 = m_sealedKey.toBase64();
    QTest::newRow("base64 of an encrypted key in a secret bag of unknown type")
        << fileWith({craft::secretBag(unknownOid, der::octetString("clave: " + base64))}) << refused << base64;
    // Plain data in unknown places is copied as it is: nothing there needs a password.
    QTest::newRow("plain key in a bag of unknown type")
        << fileWith({craft::anyBag(unknownOid, der::octetString(m_fixture.keyPkcs8))}) << QString() << QByteArray();
    QTest::newRow("plain PEM key in a secret bag of unknown type")
        << fileWith({craft::secretBag(unknownOid, der::octetString(pemOf("PRIVATE KEY", m_fixture.keyPkcs8)))})
        << QString() << QByteArray();
}

void TestUnusualShapes::encryptedPartsThatWouldBeCopiedAreRefused()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expectedError);
    QFETCH(QByteArray, hidden);
    QVERIFY(hidden.isEmpty() || opensWith(hidden, currentPassword()));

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

void TestUnusualShapes::zeroBytesAfterTheFileAreKept_data()
{
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("kept");
    // Windows' certificate store and .NET leave 2 to 8 of them.
    QTest::newRow("2 zero bytes") << QByteArray(2, '\0') << true;
    QTest::newRow("8 zero bytes") << QByteArray(8, '\0') << true;
    QTest::newRow("zero bytes and then another") << QByteArray("\0\0\0\x02", 4) << false;
    QTest::newRow("one byte that is not zero") << QByteArray("\x01", 1) << false;
}

void TestUnusualShapes::zeroBytesAfterTheFileAreKept()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, kept);
    const QByteArray input = m_fixture.p12 + tail;

    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    QCOMPARE(ERR_peek_error(), 0UL);
    if (!kept) {
        QCOMPARE(status.message(), keymantle::Status::trailingData().message());
        QVERIFY(output.isEmpty());
        return;
    }
    QVERIFY2(status.isOk(), qPrintable(status.message()));
    QVERIFY(output.endsWith(tail));
    const QByteArray pfx = output.left(output.size() - tail.size());
    QVERIFY(!pfx.endsWith('\0') || uchar(pfx.at(1)) != 0x80);
    const P12Info before = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(before).isEmpty(), qPrintable(openFailure(before)));
    const QString problem = changeProblem(before, pfx, utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // The new PFX is the one it would be without the zeros: their count is what follows it.
    QByteArray unpadded;
    const keymantle::Status unpaddedStatus
        = keymantle::reprotect(m_fixture.p12, currentPassword(), newPassword(), unpadded);
    QVERIFY2(unpaddedStatus.isOk(), qPrintable(unpaddedStatus.message()));
    QCOMPARE(pfx.size(), unpadded.size());
}

QTEST_GUILESS_MAIN(TestUnusualShapes)
#include "tst_unusualshapes.moc"
