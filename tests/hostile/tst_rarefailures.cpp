#include "support/craft.h"
#include "support/derwriter.h"
#include "hostile_support.h"
#include <keymantle/private/reprotect_p.h>
#include <keymantle/private/status_p.h>

#include <QtTest>

#include <cerrno>

using namespace hostile;
using keymantle::FileCause;
using keymantle::Status;

// The failures that need a failing disk, a random generator with nothing to
// give or a file no tool writes: each brought about through the library, its
// sentence compared with the one the library's catalogue holds for it.
class TestRareFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void failingSystemGivesItsSentence_data();
    void failingSystemGivesItsSentence();
    void craftedFileGivesItsSentence_data();
    void craftedFileGivesItsSentence();

private:
    QByteArray fileWithEncryptedSafe(const QByteArray &algorithm) const;

    Fixture m_fixture;
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

const char *const unknownOid = "1.3.6.1.4.1.55555.7.1";

QByteArray hmacSha256() { return der::sequence({der::oid("1.2.840.113549.2.9"), der::null()}); }

QByteArray pbkdf2(const QByteArray &salt, const QList<QByteArray> &rest = {hmacSha256()})
{
    return der::sequence({der::oid("1.2.840.113549.1.5.12"), der::sequence(QList<QByteArray>{salt, der::integer(2048)}
                                                                            + rest)});
}

QByteArray aes256Cbc() { return der::sequence({der::oid("2.16.840.1.101.3.4.1.42"), der::octetString(QByteArray(16, 'i'))}); }

QByteArray pbes2(const QByteArray &kdf, const QByteArray &cipher)
{
    return der::sequence({der::oid("1.2.840.113549.1.5.13"), der::sequence({kdf, cipher})});
}

// RFC 9579: PBMAC1 over PBKDF2 and HMAC-SHA-256; its PBKDF2 must give the key length.
QByteArray pbmac1MacData(const QList<QByteArray> &pbkdf2Rest)
{
    const QByteArray pbmac1 = der::sequence(
        {der::oid("1.2.840.113549.1.5.14"),
         der::sequence({pbkdf2(der::octetString(QByteArray(16, 's')), pbkdf2Rest), hmacSha256()})});
    return der::sequence({der::sequence({pbmac1, der::octetString(QByteArray(32, 'm'))}),
                          der::octetString(QByteArray("NOT USED")), der::integer(1)});
}

} // namespace

void TestRareFailures::initTestCase()
{
    m_fixture = makeFixture(currentPassword());
    QVERIFY(!m_fixture.p12.isEmpty());
}

void TestRareFailures::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestRareFailures::failingSystemGivesItsSentence_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected");

    // The process's own memory reads as a regular file of size 0 whose first page is not mapped.
    QTest::newRow("the disk fails while the file is read")
        << "read /proc/self/mem" << Status::cannotRead(FileCause::DiskFault).message();
    QTest::newRow("a name the system cannot take")
        << "name too long" << Status::cannotRead(FileCause::SystemError, ENAMETOOLONG).message();
    QTest::newRow("the disk fails while the new file is saved")
        << "sync fails with EIO" << Status::cannotWrite(FileCause::DiskFault).message();
    QTest::newRow("an error with no words of its own while saving")
        << "sync fails with EINVAL" << Status::cannotWrite(FileCause::SystemError, EINVAL).message();
    QTest::newRow("no randomness for the new salts")
        << "random fails" << Status::randomFailed().message();
}

// In a process of its own: the faults are the system's, set up around the driver.
void TestRareFailures::failingSystemGivesItsSentence()
{
    QFETCH(QString, fault);
    QFETCH(QString, expected);

    const QString file = m_dir->filePath(QStringLiteral("firma.p12"));
    QVERIFY(writeFile(file, m_fixture.p12));
    QString path = file;
    QStringList prefix;
    if (fault == QLatin1String("read /proc/self/mem")) {
        path = QStringLiteral("/proc/self/mem");
    } else if (fault == QLatin1String("name too long")) {
        path = m_dir->filePath(QString(300, QLatin1Char('n')) + QStringLiteral(".p12"));
    } else if (fault.startsWith(QLatin1String("sync fails"))) {
        prefix = QStringList{QStringLiteral(HOSTILE_FAILING_SYNC),
                             QString::number(fault.endsWith(QLatin1String("EIO")) ? EIO : EINVAL)};
    } else {
        // A sanitizer's run-time library, linked into the driver, wants to be first in line.
        prefix = QStringList{QStringLiteral("env"), QStringLiteral("LD_PRELOAD=" HOSTILE_FAILING_RANDOM),
                             QStringLiteral("ASAN_OPTIONS=%1:verify_asan_link_order=0")
                                 .arg(QString::fromLocal8Bit(qgetenv("ASAN_OPTIONS")))};
    }

    const DriverRun run = runDriver({path, currentPassword(), newPassword()}, prefix);
    QVERIFY(run.started);
    QVERIFY2(run.exitedNormally && run.exitCode == 1,
             qPrintable(QStringLiteral("exit %1: %2").arg(run.exitCode).arg(run.error)));
    QCOMPARE(run.error, expected);
    QCOMPARE(readFile(file), m_fixture.p12);
    QCOMPARE(entriesOf(m_dir->path()), QStringList{QStringLiteral("firma.p12")});
}

// The fixture's certificate in a plain safe, and a safe encrypted under the
// algorithm given (the bytes it holds do not matter: the refusal comes first).
QByteArray TestRareFailures::fileWithEncryptedSafe(const QByteArray &algorithm) const
{
    const QByteArray certSafe = craft::dataSafe(craft::safeContents({craft::certificateBag(m_fixture.certificate)}));
    const QByteArray encrypted = craft::encryptedSafe(algorithm, QByteArray(32, '\x5a'));
    return craft::pfx(craft::authenticatedSafe({certSafe, encrypted}), currentPassword());
}

void TestRareFailures::craftedFileGivesItsSentence_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("cipher known by its number only")
        << fileWithEncryptedSafe(pbes2(pbkdf2(der::octetString(QByteArray(16, 's'))),
                                       der::sequence({der::oid(unknownOid), der::octetString(QByteArray(16, 'i'))})))
        << Status::unsupported(keymantle::unnamedAlgorithm(unknownOid)).message();
    QTest::newRow("PBKDF2 salt from another source")
        << fileWithEncryptedSafe(pbes2(pbkdf2(der::sequence({der::oid(unknownOid), der::null()})), aes256Cbc()))
        << Status::pbkdf2SaltFromElsewhere().message();

    const QByteArray certSafe = craft::dataSafe(craft::safeContents({craft::certificateBag(m_fixture.certificate)}));
    QTest::newRow("PBMAC1 without a key length")
        << craft::pfxWithMacData(craft::authenticatedSafe({certSafe}), pbmac1MacData({hmacSha256()}))
        << Status::pbmac1WithoutKeyLength().message();
}

void TestRareFailures::craftedFileGivesItsSentence()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);

    QByteArray output;
    const Status status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    QCOMPARE(status.message(), expected);
    QVERIFY(output.isEmpty());
}

QTEST_MAIN(TestRareFailures)
#include "tst_rarefailures.moc"
