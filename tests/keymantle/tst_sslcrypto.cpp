/*
 * Runs SslCrypto::changePassword on copies of real P12 files and on input it must refuse. After a
 * success, openssl has to open the file with the new password and fail with the old one; after a
 * failed change of a vector, the bytes must be unchanged and the error sentence must match in
 * full. init makes a fresh directory before each test function and data row, copyVector puts the
 * file there, and directoryEntries shows whether anything was left beside it.
 */
#include "keymantle/sslcrypto.h"
#include "support/files.h"
#include "support/peeropenssl.h"
#include "support/tools.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using keymantle::SslCrypto;
using testsupport::readFile;

namespace {

// Compared word for word with the error the library returns, so a change of wording there has to
// be made here too.
const QString wrongPassword = QStringLiteral("La contraseña actual no es correcta.");
const QString damaged = QStringLiteral("El archivo no es un P12 válido o está dañado; elija otro o una copia.");

} // namespace

// Qt Test pairs a slot ending in _data with the slot of the same name without it, and calls the
// second once per row.
class TestSslCrypto : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void changesPasswordOfRealFiles_data();
    void changesPasswordOfRealFiles();
    void failureLeavesFileUntouched_data();
    void failureLeavesFileUntouched();
    void refusesWhatIsNotAKeyStore();

private:
    // The copy keeps the vector's own name, which lets a test compare the directory's entries with
    // that single name. The callers take an empty path as a failed copy.
    QString copyVector(const QString &name);
    QStringList directoryEntries() const;

    // Replaced by init; deleting the old QTemporaryDir also removes its directory from the disk.
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestSslCrypto::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

QString TestSslCrypto::copyVector(const QString &name)
{
    return testsupport::copyFixture(QStringLiteral("vectors/") + name, m_dir->filePath(name));
}

QStringList TestSslCrypto::directoryEntries() const
{
    return testsupport::entriesOf(m_dir->path());
}

void TestSslCrypto::changesPasswordOfRealFiles_data()
{
    QTest::addColumn<QString>("vector");
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("newPassword");

    QTest::newRow("OpenSSL 3 defaults") << "openssl-cmp-signer.p12" << "12345" << "Nueva-clave-2027";
    QTest::newRow("legacy RC2 and 3DES") << "pyca-cert-rc2-key-3des.p12" << "cryptography" << "Otra clave 9!";
    QTest::newRow("Windows 7 export") << "boringssl-windows.p12" << "foo" << "Señal_de_cambio1";
    QTest::newRow("modern Windows AES") << "sslmate-windows-pbes2-aes256cbc.p12" << "password" << "W1ndows+AES";
    QTest::newRow("Greek password") << "openssl-shibboleth.pfx" << QString::fromUtf8("σύνθημα γνώρισμα")
                                    << "Clave.nueva.2";
    QTest::newRow("BER input") << "openssl-test-BER.p12" << "12345" << "Ber-a-der-3";
    QTest::newRow("empty password") << "boringssl-empty_password.p12" << "" << "Ya-no-vacía4";
    // U+1F511 takes two UTF-16 units, D83D and DD11, and four bytes in UTF-8. A well-formed pair
    // must be accepted under both schemes, unlike the lone halves in the failure rows.
    const QString beyondBmp = QStringLiteral("Llave-") + QString::fromUcs4(U"\U0001F511") + QStringLiteral("-5");
    QTest::newRow("new password beyond the BMP, PBES2") << "openssl-cmp-signer.p12" << "12345" << beyondBmp;
    QTest::newRow("new password beyond the BMP, PKCS#12 PBE") << "pyca-cert-rc2-key-3des.p12" << "cryptography"
                                                              << beyondBmp;
}

void TestSslCrypto::changesPasswordOfRealFiles()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
    QFETCH(QString, vector);
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    const QString path = copyVector(vector);
    QVERIFY(!path.isEmpty());

    SslCrypto crypto;
    QString error;
    QVERIFY2(crypto.changePassword(path, oldPassword, newPassword, error), qPrintable(error));

    const testsupport::OpensslVerdict withNew = testsupport::opensslOpens(path, newPassword.toUtf8());
    QVERIFY2(withNew, qPrintable(withNew.output));
    // Opening with the new password is not enough: the old one must have stopped working.
    const testsupport::OpensslVerdict withOld = testsupport::opensslOpens(path, oldPassword.toUtf8());
    QVERIFY2(!withOld, qPrintable(withOld.output));
    QCOMPARE(directoryEntries(), QStringList{vector});

    // Changing it back must work as well: the result is an ordinary file of its kind.
    QVERIFY2(crypto.changePassword(path, newPassword, oldPassword, error), qPrintable(error));
    // In the empty password row the change back sets an empty new password, so that case is
    // covered here too.
    const testsupport::OpensslVerdict back = testsupport::opensslOpens(path, oldPassword.toUtf8());
    QVERIFY2(back, qPrintable(back.output));
}

void TestSslCrypto::failureLeavesFileUntouched_data()
{
    QTest::addColumn<QString>("vector");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("expectedError");

    const QString fine = QStringLiteral("Nueva-clave-2027");
    QTest::newRow("wrong password") << "openssl-cmp-signer.p12" << "54321" << fine << wrongPassword;
    QTest::newRow("wrong case") << "boringssl-nss.p12" << "FOO" << fine << wrongPassword;
    QTest::newRow("empty instead of password") << "pyca-cert-key-aes256cbc.p12" << "" << fine << wrongPassword;
    // This row and the next must be told as damage, not as a wrong password.
    QTest::newRow("malformed") << "openssl-bad1.p12" << "" << fine << damaged;
    QTest::newRow("garbage") << "openssl-garbage-pkcs12.p12" << "invalidapass" << fine << damaged;

    const QString untypable =
        QStringLiteral("La nueva contraseña lleva un carácter que no se puede escribir; elija otra.");
    // Puts one UTF-16 unit in mid-password: 0xD800 is then followed by a hyphen instead of a low
    // surrogate, and with 0 a C string would end after "Nueva".
    const auto withUnit = [](char16_t unit) { return QStringLiteral("Nueva") + QChar(unit) + QStringLiteral("-2027"); };
    QTest::newRow("lone high surrogate, PBES2") << "openssl-cmp-signer.p12" << "12345" << withUnit(0xD800) << untypable;
    QTest::newRow("lone low surrogate, PBES2") << "openssl-cmp-signer.p12" << "12345" << withUnit(0xDC00) << untypable;
    // Nothing follows this high surrogate, so a check that looks at the next unit meets the end of
    // the string.
    QTest::newRow("high surrogate at the end") << "openssl-cmp-signer.p12" << "12345"
                                               << fine + QChar(0xDBFF) << untypable;
    QTest::newRow("pair in the wrong order") << "openssl-cmp-signer.p12" << "12345"
                                             << fine + QChar(0xDC00) + QChar(0xD800) << untypable;
    // NUL and lone surrogates are tried against both schemes because each encodes the password its
    // own way: UTF-8 for PBES2, BMPString for PKCS#12 PBE.
    QTest::newRow("embedded NUL, PBES2") << "openssl-cmp-signer.p12" << "12345" << withUnit(0) << untypable;
    QTest::newRow("embedded NUL, PKCS#12 PBE") << "pyca-cert-rc2-key-3des.p12" << "cryptography" << withUnit(0)
                                               << untypable;
    QTest::newRow("lone surrogate, PKCS#12 PBE") << "pyca-cert-rc2-key-3des.p12" << "cryptography"
                                                 << withUnit(0xD800) << untypable;
}

void TestSslCrypto::failureLeavesFileUntouched()
{
    QFETCH(QString, vector);
    QFETCH(QString, password);
    QFETCH(QString, newPassword);
    QFETCH(QString, expectedError);
    const QString path = copyVector(vector);
    QVERIFY(!path.isEmpty());
    const QByteArray before = readFile(path);

    SslCrypto crypto;
    QString error;
    QVERIFY(!crypto.changePassword(path, password, newPassword, error));
    QCOMPARE(error, expectedError);
    QCOMPARE(readFile(path), before);
    QCOMPARE(directoryEntries(), QStringList{vector});
}

void TestSslCrypto::refusesWhatIsNotAKeyStore()
{
    SslCrypto crypto;
    QString error;
    QVERIFY(!crypto.changePassword(QString(), "12345", "Nueva-clave-2027", error));
    QCOMPARE(error, QStringLiteral("No se ha elegido ningún archivo P12; elíjalo con el botón «...»."));

    // The name ends in .p12 but the content is PEM text, so a check of the extension alone would
    // let it through.
    const QString pem = m_dir->filePath("certificado.p12");
    QFile file(pem);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    // Closing flushes the text to the disk; without it changePassword could find an empty file and
    // refuse that instead.
    file.close();
    QVERIFY(!crypto.changePassword(pem, "12345", "Nueva-clave-2027", error));
    QCOMPARE(error, damaged);
}

QTEST_GUILESS_MAIN(TestSslCrypto)
#include "tst_sslcrypto.moc"
