// What a wrong password costs on a file without a MAC, where only its parts
// can tell: counted through the stand-in for OpenSSL's key derivation.
#include <QtTest>

#include <keymantle/private/reprotect_p.h>
#include "kdfwatch.h"
#include "support/p12fixtures.h"
#include "support/p12inspector.h"

Q_DECLARE_METATYPE(QList<p12fixtures::Part>)
Q_DECLARE_METATYPE(p12fixtures::Part)

namespace {

using kdfwatch::Derivation;
using kdfwatch::Password;
using p12fixtures::Part;

const char *const kFilePassword = "Clave-del-archivo-7";
const char *const kOtherPassword = "Otra-clave-distinta-3";
const QString kNewPassword = QStringLiteral("Nueva-Clave-2026!");
const QString kWrongPassword = QStringLiteral("La contraseña actual no es correcta.");

constexpr int kPbes2 = NID_aes_256_cbc;
constexpr int kPkcs12Pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;

// Twenty keys whose counts fall and rise again, the cheapest in the middle,
// none as cheap as `cheapest` unless it is given to one of them.
QList<Part> keysAround(int cheapestAt, const Part &cheapest)
{
    QList<Part> keys;
    for (int i = 0; i < 20; ++i)
        keys << Part{kPbes2, 3000 + 200 * std::abs(i - cheapestAt), nullptr};
    if (cheapestAt >= 0)
        keys[cheapestAt] = cheapest;
    return keys;
}

int count(const QVector<Derivation> &derivations, Password password)
{
    return int(std::count_if(derivations.begin(), derivations.end(),
                             [password](const Derivation &d) { return d.password == password; }));
}

} // namespace

class TestWrongPassword : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_key = p12fixtures::generateKey("EC");
        QVERIFY(m_key);
        m_certificate = p12fixtures::issueCertificate("CN=Titular", m_key.get(), nullptr, m_key.get(), 1);
        QVERIFY(m_certificate);
    }

    void costsTheCheapestPartAlone_data()
    {
        QTest::addColumn<QList<Part>>("keys");
        QTest::addColumn<Part>("certificates");
        QTest::addColumn<QString>("password");
        // Derivations of one attempt on the cheapest part: PKCS#12 PBE derives
        // a key and an IV.
        QTest::addColumn<int>("perForm");
        QTest::addColumn<int>("forms");

        const Part costlyCertificates{kPkcs12Pbe, 6000, nullptr};
        const QString ascii = QStringLiteral("Clave-mala-1");
        // Latin-1 but not ASCII: a second form for each scheme (Latin-1
        // bytes for PBES2, the byte-wise BMPString for PKCS#12 PBE).
        const QString latin1 = QStringLiteral("Contraseña-mala-1");
        const QList<Part> pbes2Cheapest = keysAround(13, Part{kPbes2, 1000, nullptr});
        QTest::newRow("a PBES2 key in the middle") << pbes2Cheapest << costlyCertificates << ascii << 1 << 1;
        QTest::newRow("a PBES2 key in the middle, two forms")
            << pbes2Cheapest << costlyCertificates << latin1 << 1 << 2;
        const QList<Part> pbeCheapest = keysAround(6, Part{kPkcs12Pbe, 1000, nullptr});
        QTest::newRow("a PKCS#12 PBE key") << pbeCheapest << costlyCertificates << ascii << 2 << 1;
        QTest::newRow("a PKCS#12 PBE key, two forms") << pbeCheapest << costlyCertificates << latin1 << 2 << 2;
        QTest::newRow("the certificates, last in the file")
            << keysAround(-1, Part()) << Part{kPkcs12Pbe, 800, nullptr} << ascii << 2 << 1;
        // The file's own password, which opens every part but the cheapest:
        // told as a wrong password, not worth a derivation per part.
        QTest::newRow("the cheapest under another password")
            << keysAround(9, Part{kPbes2, 1000, kOtherPassword}) << costlyCertificates
            << QString::fromLatin1(kFilePassword) << 1 << 1;
    }

    // A wrong password derives the cheapest part's keys once per password
    // form and nothing else: no other part, nothing under the new password.
    void costsTheCheapestPartAlone()
    {
        QFETCH(QList<Part>, keys);
        QFETCH(Part, certificates);
        QFETCH(QString, password);
        QFETCH(int, perForm);
        QFETCH(int, forms);
        const QByteArray input = p12fixtures::makePkcs12WithoutMac(kFilePassword, m_key.get(), m_certificate.get(),
                                                                   keys, certificates);
        QVERIFY(!input.isEmpty());
        QByteArray output;
        kdfwatch::start(password, kNewPassword);
        QCOMPARE(keymantle::reprotect(input, password, kNewPassword, output).message(), kWrongPassword);
        const QVector<Derivation> derivations = kdfwatch::derivations();
        QCOMPARE(count(derivations, Password::New), 0);
        QCOMPARE(derivations.size(), perForm * forms);
        QCOMPARE(kdfwatch::finishedWorkerThreads(), kdfwatch::workerThreads());
    }

    // Once the cheapest part opens, every part is derived once and the change
    // goes through as before.
    void theRightPasswordDerivesEveryPartOnce()
    {
        const QList<Part> keys = keysAround(13, Part{kPkcs12Pbe, 1000, nullptr});
        const QByteArray input = p12fixtures::makePkcs12WithoutMac(kFilePassword, m_key.get(), m_certificate.get(),
                                                                   keys, Part{kPkcs12Pbe, 6000, nullptr});
        QVERIFY(!input.isEmpty());
        const QString password = QString::fromLatin1(kFilePassword);
        QByteArray output;
        kdfwatch::start(password, kNewPassword);
        const keymantle::Status status = keymantle::reprotect(input, password, kNewPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        // 19 PBES2 keys, then a PKCS#12 PBE key and the certificates' safe, each with a key and an IV.
        const int perPassword = 19 + 2 + 2;
        const QVector<Derivation> derivations = kdfwatch::derivations();
        QCOMPARE(count(derivations, Password::Old), perPassword);
        QCOMPARE(count(derivations, Password::New), perPassword);
        const P12Info before = inspectPkcs12(input, utf8Password(password));
        const QString problem = changeProblem(before, output, utf8Password(kNewPassword));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

private:
    p12fixtures::Key m_key;
    p12fixtures::Certificate m_certificate;
};

QTEST_GUILESS_MAIN(TestWrongPassword)
#include "tst_wrongpassword.moc"
