/*
 * Takes real and crafted PKCS #12 files through keymantle::reprotect, which gets the bytes, the
 * old and the new password, and fills an output. Two helpers carry much of the checking:
 * checkLosslessChange reads input and output with separate readers and compares them, while
 * checkRefusal demands an exact sentence and no output. Other tests cover threads, keytool,
 * attribute order, size, versions and provider loading. Fixtures are copied into a temporary
 * folder made anew for each test. Both helpers report through Qt Test macros, so a caller that
 * goes on after them has to ask whether the test has failed.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <keymantle/private/reprotect_p.h>
#include "craftedstores.h"
#include "support/p12inspector.h"
#include "peertools.h"
#include "support/strictder.h"
#include "support/files.h"
#include "support/ossl.h"
#include "support/peeropenssl.h"
#include "support/tools.h"

namespace {

// Holds accented letters and a character beyond 16 bits, so the output has to cope with a
// surrogate pair in UTF-16 and with multi-byte UTF-8.
const QString kNonAsciiPassword = QStringLiteral("Nueva-Contraseña-Ñé1!\U0001F511");
const QString kAsciiPassword = QStringLiteral("Nueva-Clave-2026!");

// These sentences are compared whole, so a change in the library's wording has to be made here
// too.
const QString kDamaged = QStringLiteral("El archivo no es un P12 válido o está dañado; elija otro o una copia.");
const QString kWrongPassword = QStringLiteral("La contraseña actual no es correcta.");
const QString kMixed = QStringLiteral(
    "Partes del archivo tienen contraseñas distintas; pida otro P12.");

QString unsupported(const QString &what)
{
    return QStringLiteral("No admitido: %1; pida otro P12.").arg(what);
}

QByteArray latin1(const QString &text) { return text.toLatin1(); }

// Gives the input back unchanged when the support function returns nothing, so a caller has bytes
// to pass on in either case.
QByteArray withMacRedone(const QByteArray &input, const QString &password)
{
    const QByteArray redone = testsupport::withMacRedone(input, password.toUtf8());
    return redone.isEmpty() ? input : redone;
}

// What OpenSSL 1.0 did with a UTF-8 password: one BMP character per byte.
QByteArray byteWiseForOpenSsl(const QString &text) { return QString::fromLatin1(text.toUtf8()).toUtf8(); }

// The version of each EncryptedData in the authenticated safe, as OpenSSL reads them.
QList<long> encryptedDataVersions(const QByteArray &p12Bytes)
{
    QList<long> versions;
    const testsupport::Pkcs12Ptr p12 = testsupport::decodePkcs12(p12Bytes);
    const testsupport::SafesPtr safes(p12 ? PKCS12_unpack_authsafes(p12.get()) : nullptr);
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        const PKCS7 *safe = sk_PKCS7_value(safes.get(), i);
        // d is a union: encrypted may be read only when the type says encrypted data.
        if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted)
            versions << ASN1_INTEGER_get(safe->d.encrypted->version);
    }
    return versions;
}

// Looks into nested bags as well, so one encrypted bag at whatever depth is enough for true.
bool anythingEncrypted(const QList<BagInfo> &bags)
{
    for (const BagInfo &bag : bags) {
        if (bag.encrypted || anythingEncrypted(bag.nested))
            return true;
    }
    return false;
}

// A safe counts when it is encrypted as a whole or holds an encrypted bag, which covers files
// whose keys alone are protected.
bool anythingEncrypted(const P12Info &info)
{
    for (const SafeInfo &safe : info.safes) {
        if (safe.encrypted || anythingEncrypted(safe.bags))
            return true;
    }
    return false;
}

} // namespace

class TestReprotect : public QObject
{
    Q_OBJECT

private:
    // Copies the fixture into the temporary folder under its bare file name and reads the copy.
    // The copy stays there, and javaReadsWhatItWrote hands it to keytool as the original.
    QByteArray readFixture(const QString &relativePath)
    {
        const QString copy = m_dir->filePath(QFileInfo(relativePath).fileName());
        // QFile::copy does not overwrite, so a second read of the same fixture within one test
        // needs the first copy gone.
        QFile::remove(copy);
        if (!QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/") + relativePath, copy))
            return QByteArray();
        return testsupport::readFile(copy);
    }

    // One fixed name, so a later output in the same test replaces the former. A short write
    // returns an empty path like a failed open, and the file is closed on return, before another
    // program reads it.
    QString writeOutput(const QByteArray &bytes)
    {
        const QString path = m_dir->filePath(QStringLiteral("output.p12"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return QString();
        return path;
    }

    // A refusal: false, the expected sentence, no output, an empty error queue.
    void checkRefusal(const QByteArray &input, const QString &password, const QString &expected)
    {
        // Filled beforehand, so that an empty output afterwards proves that the refusal cleared
        // it.
        QByteArray output("not cleared");
        QCOMPARE(keymantle::reprotect(input, password, kAsciiPassword, output).message(), expected);
        QVERIFY(output.isEmpty());
        // Errors left in this thread's queue could be taken by later OpenSSL callers for their
        // own.
        QCOMPARE(ERR_peek_error(), 0UL);
    }

    // Changes the password and proves, through independent readers, that
    // nothing but the password, the salts and the IVs changed.
    void checkLosslessChange(const QByteArray &input, const QString &password, const PeerPassword &oldPeer,
                             const QString &newPassword)
    {
        // The input must be readable to the inspector in the first place; a baseline with a
        // problem would make the comparison below meaningless.
        const P12Info before = inspectPkcs12(input, oldPeer);
        QVERIFY2(before.problem.isEmpty(), qPrintable(before.problem));
        QVERIFY(!before.hasMac || before.macVerified);

        QByteArray output;
        const keymantle::Status status = keymantle::reprotect(input, password, newPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        QCOMPARE(ERR_peek_error(), 0UL);
        QVERIFY2(derViolation(output).isEmpty(), qPrintable(derViolation(output)));

        // The second field is the absent flag: the new password counts as given even when it is
        // empty.
        const P12Info after = inspectPkcs12(output, {newPassword.toUtf8(), false});
        QVERIFY2(after.problem.isEmpty(), qPrintable(after.problem));
        QCOMPARE(after.hasMac, before.hasMac);
        QVERIFY(!after.hasMac || after.macVerified);
        const QString changed = changeDifference(before, after);
        QVERIFY2(changed.isEmpty(), qPrintable(changed));
        QVERIFY2(derViolation(after.authenticatedSafe).isEmpty(), qPrintable(derViolation(after.authenticatedSafe)));
        // Other writers' SET OF orders are kept as they were, right or wrong.
        DerRules anySetOrder;
        anySetOrder.sortedSets = false;
        QCOMPARE(after.plaintexts.size(), before.plaintexts.size());
        for (int i = 0; i < after.plaintexts.size(); ++i) {
            // An input part that already breaks a DER rule is checked with sorting switched off,
            // and a part that was in order has to stay so.
            const bool inputInOrder = derViolation(before.plaintexts[i]).isEmpty();
            const QString violation = derViolation(after.plaintexts[i], inputInOrder ? DerRules() : anySetOrder);
            QVERIFY2(after.plaintexts[i].isEmpty() || violation.isEmpty(), qPrintable(violation));
        }

        // The old password must no longer open any part of it.
        const P12Info withOldPassword = inspectPkcs12(output, oldPeer);
        // Each condition applies only where there is something to test: the MAC must not verify if
        // there is one, and reading must report a problem if anything is encrypted.
        QVERIFY(!after.hasMac || !withOldPassword.macVerified);
        QVERIFY(!anythingEncrypted(after) || !withOldPassword.problem.isEmpty());

        const QString path = writeOutput(output);
        QVERIFY(!path.isEmpty());
        testsupport::OpensslCheck peerCheck;
        // For PBMAC1 the command-line peer skips the MAC, so it vouches for decryption alone; the
        // inspector has verified the MAC above.
        peerCheck.skipMacCheck = after.mac.fixed.startsWith("pbmac1");
        const auto withNew = testsupport::opensslOpens(path, newPassword.toUtf8(), peerCheck, m_dir->path());
        QVERIFY2(withNew, qPrintable(withNew.output));
        // The old password is given in the peer's own bytes, since these may differ from plain
        // UTF-8 of what the user types.
        const auto withOld = testsupport::opensslOpens(path, oldPeer.bytes, peerCheck, m_dir->path());
        QVERIFY2(!withOld, qPrintable(withOld.output));
    }

    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // First, so that the library's context is created by racing callers.
    void worksFromSeveralThreadsAtOnce()
    {
        const QStringList files{QStringLiteral("vectors/openssl-v3-certs-RC2.p12"),
                                QStringLiteral("vectors/openssl-v3-certs-TDES.p12"),
                                QStringLiteral("vectors/sslmate-pbes2-aes192cbc.p12"),
                                QStringLiteral("vectors/pyca-cert-rc2-key-3des.p12")};
        const QStringList passwords{QStringLiteral("v3-certs"), QStringLiteral("v3-certs"),
                                    QStringLiteral("password"), QStringLiteral("cryptography")};
        // Read before the threads start, so the threads share no file access and meet only in the
        // library.
        QList<QByteArray> inputs;
        for (const QString &file : files)
            inputs << readFixture(file);
        // Sized in advance: each thread writes its own element and none makes a container grow.
        QVector<QByteArray> outputs(files.size());
        // Starts as a failure, so a result that was never written cannot pass for a success.
        std::vector<keymantle::Status> statuses(std::size_t(files.size()), keymantle::Status::damaged());
        std::vector<std::thread> threads;
        for (int i = 0; i < files.size(); ++i) {
            // i is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&, i]() {
                statuses[std::size_t(i)] = keymantle::reprotect(inputs[i], passwords[i], kAsciiPassword, outputs[i]);
            });
        }
        // Joined before the checks: a failing QVERIFY returns at once, and destroying a thread
        // that is still joinable ends the process.
        for (std::thread &thread : threads)
            thread.join();
        for (int i = 0; i < files.size(); ++i) {
            const keymantle::Status &status = statuses[std::size_t(i)];
            QVERIFY2(status.isOk(), qPrintable(files[i] + QLatin1String(": ") + status.message()));
            const P12Info after = inspectPkcs12(outputs[i], {kAsciiPassword.toUtf8(), false});
            QVERIFY2(after.problem.isEmpty() && after.macVerified, qPrintable(files[i]));
        }
    }

    void keepsEverythingButPasswordSaltsAndIvs_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        // password is what the user types; peerPassword is the byte string that makes the
        // independent readers derive the same key. peerAbsent tells a file written with no
        // password from one written with an empty one.
        QTest::addColumn<QByteArray>("peerPassword");
        QTest::addColumn<bool>("peerAbsent");
        QTest::addColumn<QString>("newPassword");

        struct Row {
            const char *file;
            QString password;
            QByteArray peer;
            bool absent;
        };
        const QString motley = QStringLiteral("Mötley Crüe");
        // The peer takes its password as UTF-8, so the byte-wise row needs a second encoding: ñ is
        // C3 B1, taken as two characters and sent as C3 83 C2 B1.
        const QString bytewise = QStringLiteral("contraseñaÑé1!");
        const Row rows[] = {
            {"vectors/bc-jsafe-empty.p12", motley, latin1(motley), false},
            {"vectors/bc-jsafe-with-key-entry.p12", motley, latin1(motley), false},
            {"vectors/bc-pkcs12-ber-verisign.p12", QStringLiteral("hello world"), "hello world", false},
            {"vectors/boringssl-empty_password.p12", QString(), "", false},
            {"vectors/boringssl-null_password.p12", QString(), "", true},
            {"vectors/boringssl-nss.p12", QStringLiteral("foo"), "foo", false},
            {"vectors/boringssl-pbes2_sha256.p12", QStringLiteral("foo"), "foo", false},
            {"vectors/boringssl-unicode_password.p12", QStringLiteral("Hello, 世界"), QStringLiteral("Hello, 世界").toUtf8(), false},
            {"vectors/boringssl-windows.p12", QStringLiteral("foo"), "foo", false},
            {"vectors/forge-enckeyonly-nomac.p12", QStringLiteral("nopass"), "nopass", false},
            {"vectors/forge-encmixed-2keys-6certs.p12", QStringLiteral("123456"), "123456", false},
            {"vectors/forge-windows-issue1127.p12", QString(), "", true},
            {"vectors/go-windows-azure-tools.p12", QString(), "", true},
            {"vectors/go-windows-ias-peap-ldaps.p12", QString(), "", false},
            {"vectors/openssl-cmp-signer.p12", QStringLiteral("12345"), "12345", false},
            {"vectors/openssl-pbmac1_256_256.good.p12", QStringLiteral("1234"), "1234", false},
            {"vectors/openssl-shibboleth.pfx", QStringLiteral("σύνθημα γνώρισμα"), QStringLiteral("σύνθημα γνώρισμα").toUtf8(), false},
            {"vectors/openssl-test-BER.p12", QStringLiteral("12345"), "12345", false},
            {"vectors/openssl-v3-certs-RC2.p12", QStringLiteral("v3-certs"), "v3-certs", false},
            {"vectors/openssl-v3-certs-TDES.p12", QStringLiteral("v3-certs"), "v3-certs", false},
            {"vectors/pyca-cert-key-aes256cbc.p12", QStringLiteral("cryptography"), "cryptography", false},
            {"vectors/pyca-cert-none-key-none.p12", QStringLiteral("cryptography"), "cryptography", false},
            {"vectors/pyca-cert-rc2-key-3des.p12", QStringLiteral("cryptography"), "cryptography", false},
            {"vectors/pyca-name-all-pwd.p12", QStringLiteral("password"), "password", false},
            {"vectors/pyca-name-unicode-pwd.p12", QStringLiteral("password"), "password", false},
            {"vectors/pyca-no-cert-key-aes256cbc.p12", QStringLiteral("cryptography"), "cryptography", false},
            {"vectors/pyca-no-cert-name-unicode-no-pwd.p12", QString(), "", true},
            {"vectors/pyca-no-password.p12", QString(), "", true},
            {"vectors/sslmate-pbes2-aes192cbc.p12", QStringLiteral("password"), "password", false},
            {"vectors/sslmate-windows-pbes2-aes256cbc.p12", QStringLiteral("password"), "password", false},
            {"keymantle/keytool-key-cert-secret.p12", QStringLiteral("almacen-Java1"), "almacen-Java1", false},
            {"keymantle/keytool-sha512-aes.p12", QStringLiteral("almacen-Java1"), "almacen-Java1", false},
            {"keymantle/openssl-bytewise-password.p12", bytewise, byteWiseForOpenSsl(bytewise), false},
            {"keymantle/certtool-aes128.p12", QStringLiteral("clave-GnuTLS1"), "clave-GnuTLS1", false},
            {"keymantle/pk12util-aes.p12", QStringLiteral("clave-NSS1"), "clave-NSS1", false},
            {"keymantle/openssl-rc4-2des.p12", QStringLiteral("clave-RC4"), "clave-RC4", false},
            {"keymantle/openssl-rc4-40-rc2-128.p12", QStringLiteral("clave-RC2"), "clave-RC2", false},
            {"keymantle/openssl-camellia-aria.p12", QStringLiteral("clave-Camellia"), "clave-Camellia", false},
            {"keymantle/openssl-pbes2-rc2-cbc.p12", QStringLiteral("clave-RC2-CBC"), "clave-RC2-CBC", false},
            {"keymantle/openssl-pbes2-rc2-40-64.p12", QStringLiteral("clave-RC2-40"), "clave-RC2-40", false},
            {"keymantle/openssl-pbes2-aes-ofb-cfb.p12", QStringLiteral("clave-OFB-CFB"), "clave-OFB-CFB", false},
            {"keymantle/openssl-pbes2-des-aria-ctr.p12", QStringLiteral("clave-DES-CTR"), "clave-DES-CTR", false},
            {"keymantle/openssl-pbes1-md5-des-sha1-rc2.p12", QStringLiteral("clave-PBES1-ñ"),
             QStringLiteral("clave-PBES1-ñ").toUtf8(), false},
            {"keymantle/openssl-pbes1-sha1-des-md5-rc2.p12", QStringLiteral("clave-PBES1"), "clave-PBES1", false},
            {"keymantle/openssl-pbes2-ofb-nomac.p12", QStringLiteral("clave-OFB-sin-MAC"), "clave-OFB-sin-MAC",
             false},
            {"keymantle/openssl-pbes2-ecb-camellia-ofb.p12", QStringLiteral("clave-ECB-OFB"), "clave-ECB-OFB",
             false},
            {"keymantle/openssl-astral-password.p12", QStringLiteral("llave-\U0001F511-Ω"),
             QStringLiteral("llave-\U0001F511-Ω").toUtf8(), false},
        };
        for (const Row &row : rows) {
            QTest::addRow("%s", row.file) << QString::fromLatin1(row.file) << row.password << row.peer << row.absent
                                          << kNonAsciiPassword;
        }
        QTest::addRow("ascii new password") << QStringLiteral("vectors/openssl-cmp-signer.p12")
                                            << QStringLiteral("12345") << QByteArray("12345") << false
                                            << kAsciiPassword;
        // An empty QString as new password must still count as a password: the inspector reads the
        // result with an empty one, not an absent one.
        QTest::addRow("empty new password") << QStringLiteral("vectors/pyca-cert-rc2-key-3des.p12")
                                            << QStringLiteral("cryptography") << QByteArray("cryptography")
                                            << false << QString();
    }

    void keepsEverythingButPasswordSaltsAndIvs()
    {
        ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(QByteArray, peerPassword);
        QFETCH(bool, peerAbsent);
        QFETCH(QString, newPassword);
        const QByteArray input = readFixture(file);
        QVERIFY(!input.isEmpty());
        checkLosslessChange(input, password, {peerPassword, peerAbsent}, newPassword);
    }

    void javaReadsWhatItWrote_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::newRow("key, trusted cert, secret key") << QStringLiteral("keymantle/keytool-key-cert-secret.p12")
                                                       << QStringLiteral("almacen-Java1");
        QTest::newRow("SHA-512 and SHA-384 PRFs") << QStringLiteral("keymantle/keytool-sha512-aes.p12")
                                                  << QStringLiteral("almacen-Java1");
        QTest::newRow("OpenSSL 3 layout") << QStringLiteral("vectors/openssl-cmp-signer.p12") << QStringLiteral("12345");
        QTest::newRow("legacy RC2 and 3DES") << QStringLiteral("vectors/pyca-cert-rc2-key-3des.p12")
                                             << QStringLiteral("cryptography");
    }

    // Uses keytool as a judge of its own: it counts entries in the original, then in the output
    // under the new password, and must refuse the old one.
    void javaReadsWhatItWrote()
    {
        ORVEK_SKIP_WITHOUT(QStringLiteral("keytool"));
        QFETCH(QString, file);
        QFETCH(QString, password);
        const QByteArray input = readFixture(file);
        const QString original = m_dir->filePath(QFileInfo(file).fileName());
        const KeytoolCount before = keytoolEntryCount(original, password, m_dir->path());
        // Without this check a file keytool cannot read, or one with no entries, could match an
        // equally bad output below.
        QVERIFY2(before.entries > 0, qPrintable(before.output));

        QByteArray output;
        const keymantle::Status status = keymantle::reprotect(input, password, kAsciiPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        const QString path = writeOutput(output);
        const KeytoolCount listed = keytoolEntryCount(path, kAsciiPassword, m_dir->path());
        QVERIFY2(listed.entries == before.entries, qPrintable(listed.output));
        const KeytoolCount refused = keytoolEntryCount(path, password, m_dir->path());
        // -1 is the count expected when keytool cannot open the store, as opposed to finding it
        // empty.
        QVERIFY2(refused.entries == -1, qPrintable(refused.output));
        const KeytoolCount copied = keytoolCopiedEntryCount(path, kAsciiPassword, m_dir->path());
        QVERIFY2(copied.entries == before.entries, qPrintable(copied.output));
    }

    void keepsUnsortedAttributeOrder()
    {
        // keytool writes friendlyName before trusted-key-usage, against DER's SET OF order.
        const QByteArray input = readFixture(QStringLiteral("keymantle/keytool-key-cert-secret.p12"));
        const P12Info before = inspectPkcs12(input, {"almacen-Java1", false});
        // Picks a certificate bag with exactly two attributes; the pointer refers into before,
        // which is not changed afterwards.
        const BagInfo *trusted = nullptr;
        for (const SafeInfo &safe : before.safes) {
            for (const BagInfo &bag : safe.bags) {
                if (bag.attributes.size() == 2 && bag.nid == NID_certBag)
                    trusted = &bag;
            }
        }
        QVERIFY(trusted);
        // DER sorts a SET OF by its encoded bytes, so the first being greater proves that the
        // fixture is out of order and the test has something to keep.
        QVERIFY(trusted->attributes[0] > trusted->attributes[1]);

        QByteArray output;
        QVERIFY(keymantle::reprotect(input, QStringLiteral("almacen-Java1"), kAsciiPassword, output).isOk());
        const P12Info after = inspectPkcs12(output, {kAsciiPassword.toUtf8(), false});
        QVERIFY2(changeDifference(before, after).isEmpty(), qPrintable(changeDifference(before, after)));
    }

    void refusesWithTheRightSentence_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected");

        QTest::newRow("GOST") << "vectors/bc-gost.p12" << "1" << unsupported(QStringLiteral("GOST R 34.11-94"));
        QTest::newRow("BER string nested too deep") << "vectors/boringssl-empty_password_ber_nested.p12" << ""
                                                    << kDamaged;
        QTest::newRow("bad1") << "vectors/openssl-bad1.p12" << "" << kDamaged;
        QTest::newRow("bad2") << "vectors/openssl-bad2.p12" << "" << kDamaged;
        QTest::newRow("bad3") << "vectors/openssl-bad3.p12" << "" << kDamaged;
        QTest::newRow("garbage") << "vectors/openssl-garbage-pkcs12.p12" << "invalidapass" << kDamaged;
        QTest::newRow("enveloped data") << "vectors/openssl-nomac_parse.p12" << "testpassword"
                                        << unsupported(QStringLiteral("cifrado con clave pública"));
        // A wrong count derives another key, and the MAC then fails just as it does for a wrong
        // password, so the same sentence results.
        QTest::newRow("PBMAC1 wrong iteration count") << "vectors/openssl-pbmac1_256_256.bad-iter.p12" << "1234"
                                                       << kWrongPassword;
        // Here and in the next row the sentence is the same whichever password is given, so the
        // short key is refused without telling which one fits.
        QTest::newRow("PBMAC1 short key, forged password")
            << "vectors/sslmate-pbmac1-short-key-bypass.p12" << "realpassword"
            << unsupported(QStringLiteral("clave PBMAC1 más corta que su HMAC"));
        QTest::newRow("PBMAC1 short key, real password")
            << "vectors/sslmate-pbmac1-short-key-bypass.p12" << "fakepassword"
            << unsupported(QStringLiteral("clave PBMAC1 más corta que su HMAC"));
        QTest::newRow("nothing protected") << "vectors/bc-java-sample-cacerts.p12" << ""
                                           << QStringLiteral("El archivo no está protegido con ninguna contraseña; pida otro P12.");
        QTest::newRow("wrong password, MAC") << "vectors/boringssl-nss.p12" << "bar" << kWrongPassword;
        QTest::newRow("wrong password, no MAC") << "vectors/forge-enckeyonly-nomac.p12" << "wrong" << kWrongPassword;
        // OFB leaves no padding to check and there is no MAC, so the error has to show in the
        // decrypted bytes. The password differs from the right one in the case of its last letter.
        QTest::newRow("wrong password, no MAC, no padding") << "keymantle/openssl-pbes2-ofb-nomac.p12"
                                                            << "clave-OFB-sin-MAc" << kWrongPassword;
        QTest::newRow("wrong password, PBES1") << "keymantle/openssl-pbes1-sha1-des-md5-rc2.p12" << "clave-PBES2"
                                               << kWrongPassword;
        QTest::newRow("wrong password, PBMAC1") << "vectors/openssl-pbmac1_256_256.good.p12" << "4321"
                                                << kWrongPassword;
        QTest::newRow("wrong password, Latin-1 look-alike") << "vectors/bc-jsafe-with-key-entry.p12"
                                                            << "Motley Crue" << kWrongPassword;
        QTest::newRow("password where the file has none") << "vectors/boringssl-null_password.p12" << "x"
                                                          << kWrongPassword;
        // A single space is a password of its own and must not be trimmed to the empty one.
        QTest::newRow("password where the file has an empty one") << "vectors/go-windows-ias-peap-ldaps.p12"
                                                                   << " " << kWrongPassword;
        // The keys are not encrypted, so it falls to the MAC to tell that the password is wrong.
        QTest::newRow("wrong password, MAC over plain keys") << "vectors/pyca-cert-none-key-none.p12"
                                                             << "Cryptography" << kWrongPassword;
        QTest::newRow("bytewise file, its UTF-8 read as Latin-1")
            << "keymantle/openssl-bytewise-password.p12" << "contrasenaNe1!" << kWrongPassword;
    }

    void refusesWithTheRightSentence()
    {
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        const QByteArray input = readFixture(file);
        QVERIFY(!input.isEmpty());
        checkRefusal(input, password, expected);
    }

    // Real files with one parameter changed in place: the library refuses them
    // while reading, before any password is tried.
    void refusesCiphersNoPeerRuns_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("expected");
        const QString rc2 = QStringLiteral("keymantle/openssl-pbes2-rc2-cbc.p12");
        const QString ofb = QStringLiteral("keymantle/openssl-pbes2-aes-ofb-cfb.p12");
        // 02 01 3a is the version as a one-byte INTEGER; 0x21 is the 33 named in the sentence.
        QTest::newRow("RC2 version naming no bit count")
            << rc2 << QByteArray::fromHex("02013a0408") << QByteArray::fromHex("0201210408")
            << unsupported(QStringLiteral("rc2-cbc con la versión de parámetros 33"));
        // Leaves out the INTEGER and keeps the 13 bytes of the SEQUENCE: 3 + 2 + 8 become 2 + 11,
        // as the IV string takes in three zero bytes before the old eight. With no version, RC2
        // falls back to 32 effective bits.
        QTest::newRow("RC2 without a version")
            << rc2 << QByteArray::fromHex("300d02013a0408") << QByteArray::fromHex("300d040b000000")
            << unsupported(QStringLiteral("rc2-cbc con 32 bits efectivos"));
        // Changing the last byte of the object identifier names another algorithm in the same
        // number of bytes, so no surrounding length needs mending.
        QTest::newRow("AES-GCM, which needs a tag")
            << ofb << QByteArray::fromHex("060960864801650304012b") << QByteArray::fromHex("060960864801650304012e")
            << unsupported(QStringLiteral("aes-256-gcm"));
        QTest::newRow("AES key wrap")
            << ofb << QByteArray::fromHex("060960864801650304012b") << QByteArray::fromHex("060960864801650304012d")
            << unsupported(QStringLiteral("id-aes256-wrap"));
    }

    void refusesCiphersNoPeerRuns()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, expected);
        QByteArray input = readFixture(file);
        // Without a match the replacement would do nothing and the test would run on the untouched
        // file.
        QVERIFY(input.contains(from));
        input.replace(from, to);
        // One of the two belongs to the other fixture. The sentence must be the same for both,
        // which shows that the cipher is judged before the password; redoing the MAC keeps a
        // broken one from being the cause.
        for (const QString &password : {QStringLiteral("clave-RC2-CBC"), QStringLiteral("clave-OFB-CFB")}) {
            checkRefusal(withMacRedone(input, password), password, expected);
            // A failing QCOMPARE leaves checkRefusal but not this loop.
            if (QTest::currentTestFailed())
                return;
        }
    }

    void refusesBytesThatAreNoKeyStore_data()
    {
        QTest::addColumn<QByteArray>("input");
        const QByteArray real = readFixture(QStringLiteral("vectors/openssl-cmp-signer.p12"));
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("hola, esto no es un P12\n");
        // Half of a real file, tried below with the password that opens the whole one, so only the
        // missing half can be at fault.
        QTest::newRow("truncated") << real.left(real.size() / 2);
        // 84 announces four length bytes, and FFFFFFFF claims 4,294,967,295 bytes in an input of
        // nine; the claim has to be rejected against the real size.
        QTest::newRow("length claims gigabytes") << QByteArray::fromHex("3084ffffffff020103");
        QTest::newRow("endless indefinite nesting") << QByteArray(4000, '\x30').replace(1, 1, "\x80");
    }

    void refusesBytesThatAreNoKeyStore()
    {
        QFETCH(QByteArray, input);
        checkRefusal(input, QStringLiteral("12345"), kDamaged);
    }

    void keepsNestedSafesAndUnknownBags()
    {
        ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
        // Two levels of nesting, which the shape checks at the end spell out: a safe contents bag,
        // another bag inside it, and three bags within that, the first encrypted.
        const QByteArray input = storeWithNestedSafes("anidada", 2);
        QVERIFY(!input.isEmpty());
        checkLosslessChange(input, QStringLiteral("anidada"), {"anidada", false}, kNonAsciiPassword);
        if (QTest::currentTestFailed())
            return;
        // A second run, because checkLosslessChange keeps its output to itself.
        QByteArray output;
        QVERIFY(keymantle::reprotect(input, QStringLiteral("anidada"), kAsciiPassword, output).isOk());
        const P12Info after = inspectPkcs12(output, {kAsciiPassword.toUtf8(), false});
        QCOMPARE(after.safes.size(), 1);
        QCOMPARE(after.safes[0].bags.size(), 1);
        const BagInfo &outer = after.safes[0].bags[0];
        QCOMPARE(outer.nid, NID_safeContentsBag);
        QCOMPARE(outer.nested.size(), 1);
        QCOMPARE(outer.nested[0].nested.size(), 3);
        QVERIFY(outer.nested[0].nested[0].encrypted);
    }

    void handlesTensOfThousandsOfBags()
    {
        // 20000 and 3 add up to the 20003 bags expected in the output.
        const QByteArray input = storeWithManyBags("muchas", 20000, 3, -1);
        QVERIFY(!input.isEmpty());
        const P12Info before = inspectPkcs12(input, {"muchas", false});
        QByteArray output;
        const keymantle::Status status = keymantle::reprotect(input, QStringLiteral("muchas"), kAsciiPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        const P12Info after = inspectPkcs12(output, {kAsciiPassword.toUtf8(), false});
        QVERIFY(after.macVerified);
        // value(0) gives a default safe if the list is empty, so the count fails instead of the
        // index.
        QCOMPARE(after.safes.value(0).bags.size(), 20003);
        QVERIFY2(changeDifference(before, after).isEmpty(), qPrintable(changeDifference(before, after)));
    }

    void refusesPartsUnderOtherPasswords_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected");
        // The arguments are the passwords of the key, the certificates and the MAC, in this order;
        // a null pointer means no MAC. Once the part tried first has accepted the password, a part
        // that rejects it means mixed passwords and not a wrong one.
        QTest::newRow("MAC and key agree, certificates differ")
            << storeWithTwoPasswords("clave-A", "clave-B", "clave-A") << "clave-A" << kMixed;
        // Decryption with a wrong key can by chance end in valid padding, so the decrypted
        // contents have to be examined as well.
        QTest::newRow("MAC and key agree, certificates differ, their padding passes by chance")
            << storeWithLuckyPadding("clave-A", "clave-B") << "clave-A" << kMixed;
        QTest::newRow("MAC and certificates agree, key differs")
            << storeWithTwoPasswords("clave-A", "clave-B", "clave-B") << "clave-B" << kMixed;
        // Without a MAC the cheapest part decides (on a tie, the first: the
        // certificates), so that a wrong password costs that part alone.
        QTest::newRow("no MAC, only the key opens, not the part tried first")
            << storeWithTwoPasswords("clave-A", "clave-B", nullptr) << "clave-A" << kWrongPassword;
        QTest::newRow("no MAC, only the certificates open") << storeWithTwoPasswords("clave-A", "clave-B", nullptr)
                                                           << "clave-B" << kMixed;
        QTest::newRow("no MAC, nothing opens") << storeWithTwoPasswords("clave-A", "clave-B", nullptr) << "clave-C"
                                              << kWrongPassword;
        // The password does open the key, but the MAC is asked first and turns it down.
        QTest::newRow("MAC under a third password") << storeWithTwoPasswords("clave-A", "clave-B", "clave-C")
                                                   << "clave-A" << kWrongPassword;
    }

    void refusesPartsUnderOtherPasswords()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        QVERIFY(!input.isEmpty());
        checkRefusal(input, password, expected);
    }

    void refusesCostlyOrOddShapes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        // One above the limit of 10,000,000, so the refusal is tested right at its edge; the
        // sentence groups digits with dots as Spanish does.
        const QString tooMany = unsupported(QStringLiteral("10.000.001 iteraciones, máximo 10.000.000"));
        QTest::newRow("key count over the limit") << storeWithIterations("clave", 10000001, -1, false) << tooMany;
        QTest::newRow("key count over the limit, inside an encrypted safe")
            << storeWithIterations("clave", 10000001, -1, true) << tooMany;
        // 2147483647 is 2^31 - 1, the largest value of a 32-bit int, so adding to it in that type
        // would overflow.
        QTest::newRow("MAC count at the INTEGER maximum")
            << storeWithIterations("clave", -1, 2147483647, false)
            << unsupported(QStringLiteral("2.147.483.647 iteraciones, máximo 10.000.000"));
        // 10,000,000 is still allowed for one key, so the refusal has to come from the sum over
        // the keys.
        QTest::newRow("many keys, too much work together")
            << storeWithManyBags("clave", 0, 6, 10000000)
            << unsupported(QStringLiteral("más de 100.000.000 iteraciones en total"));
        QTest::newRow("zero iterations") << storeWithIterations("clave", -1, 0, false) << kDamaged;
        // 17 levels are one more than the 16 the sentence allows.
        QTest::newRow("safes nested too deep") << storeWithNestedSafes("clave", 17)
                                               << unsupported(QStringLiteral("entradas anidadas en más de 16 niveles"));
        // The explicit size of 4 is needed because the literal starts with zero bytes, at which a
        // plain C string would end. The store before it is complete in itself.
        QTest::newRow("bytes after the file") << storeWithNestedSafes("clave", 0) + QByteArray("\0\0\0\x01", 4)
                                              << QStringLiteral("El archivo lleva datos añadidos al final; pida otro P12.");
        QTest::newRow("signed instead of MAC'd") << storeWithSignedAuthSafe()
                                                << unsupported(QStringLiteral("firma con clave pública"));
    }

    void refusesCostlyOrOddShapes()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QVERIFY(!input.isEmpty());
        checkRefusal(input, QStringLiteral("clave"), expected);
    }

    void keepsTheEncryptedDataVersion_data()
    {
        QTest::addColumn<long>("version");
        QTest::newRow("0, as written") << 0L;
        QTest::newRow("2") << 2L;
        // 300 is 0x012C and needs two content bytes, where 0 and 2 need one, so a version assumed
        // to be one byte long would be cut or shift the lengths around it.
        QTest::newRow("300") << 300L;
    }

    void keepsTheEncryptedDataVersion()
    {
        QFETCH(long, version);
        const QByteArray input = storeWithEncryptedDataVersion("versiones", version);
        // Proves that the crafted store has exactly one encrypted part, with the version asked
        // for, before the output is compared with the same list.
        QCOMPARE(encryptedDataVersions(input), QList<long>{version});
        QByteArray output;
        const keymantle::Status status = keymantle::reprotect(input, QStringLiteral("versiones"), kAsciiPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        QCOMPARE(encryptedDataVersions(output), QList<long>{version});
        QVERIFY2(derViolation(output).isEmpty(), qPrintable(derViolation(output)));
    }

    void keepsLegacyAlgorithmsOutOfTheDefaultContext()
    {
        // RC2 belongs to the legacy provider of OpenSSL 3, so reading this file needs that
        // provider loaded somewhere.
        const QByteArray input = readFixture(QStringLiteral("vectors/openssl-v3-certs-RC2.p12"));
        QByteArray output;
        const keymantle::Status status = keymantle::reprotect(input, QStringLiteral("v3-certs"), kAsciiPassword, output);
        QVERIFY2(status.isOk(), qPrintable(status.message()));
        // A null context is the process-wide default one. Legacy algorithms loaded there would
        // become available to other code in the program, so the success above must have come from
        // another context.
        QVERIFY(!OSSL_PROVIDER_available(nullptr, "legacy"));
    }
};

QTEST_GUILESS_MAIN(TestReprotect)
#include "tst_reprotect.moc"
