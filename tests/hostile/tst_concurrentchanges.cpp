/*
 * Runs password changes against a file that something else is changing and checks that no success
 * is reported falsely. The first test holds the file's lock itself, so the refusal is certain,
 * then releases it and repeats the change. The second starts two drivers on one file without
 * controlling their timing, over many rounds, and judges each by the file left at the end. Both
 * compare results with the fixture's contents, inspected once in initTestCase().
 */
#include "hostile_support.h"
#include "support/p12inspector.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace hostile;

// Two changes of one file at once, as two windows would make them: at most
// one may succeed, and every success must be true of the file left behind.
class TestConcurrentChanges : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedWhileAnotherChangeHoldsTheFile_data();
    void refusedWhileAnotherChangeHoldsTheFile();
    void everySuccessIsTrueOfTheFinalFile();

private:
    Fixture m_fixture;
    // The fixture as it reads under the current password, the baseline for what a change must
    // preserve.
    P12Info m_contents;
};

namespace {

// These three texts are compared whole with what the driver prints, so a change of wording in the
// program has to be made here too.
const QString busy = QStringLiteral("Otro programa está cambiando el archivo; espere a que termine.");
const QString changed = QStringLiteral("Otro programa cambió el archivo a la vez; pruebe qué contraseña lo abre.");
const QString wrongPassword = QStringLiteral("La contraseña actual no es correcta.");
constexpr int rounds = 40;

} // namespace

void TestConcurrentChanges::initTestCase()
{
    // Enough iterations that a change lasts well beyond a process start.
    FixtureOptions options;
    options.iterations = 20000;
    options.macIterations = 20000;
    m_fixture = makeFixture(currentPassword(), options);
    m_contents = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(m_contents).isEmpty(), qPrintable(openFailure(m_contents)));
}

void TestConcurrentChanges::refusedWhileAnotherChangeHoldsTheFile_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the file itself") << false;
    QTest::newRow("a symbolic link to the locked file") << true;
}

void TestConcurrentChanges::refusedWhileAnotherChangeHoldsTheFile()
{
    QFETCH(bool, throughLink);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("clave.p12");
    QVERIFY(writeFile(path, m_fixture.p12));
    // The lock is on the target in both rows; going through the link must meet the same lock, not
    // one of the link's own.
    const QString chosen = throughLink ? dir.filePath("enlace.p12") : path;
    if (throughLink)
        QVERIFY(QFile::link(path, chosen));

    // The lock belongs to this open descriptor. Closing on exec keeps it out of the driver, so the
    // close below is what releases the lock.
    const int holder = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0);
    // Without waiting, a lock already held elsewhere fails the test at once instead of hanging it.
    QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
    const DriverRun refused = runDriver({chosen, currentPassword(), newPassword()});
    ::close(holder);
    QVERIFY(refused.exitedNormally);
    QCOMPARE(refused.exitCode, 1);
    QCOMPARE(refused.error, busy);
    QCOMPARE(readFile(path), m_fixture.p12);

    // Once the other change lets go, the same change goes through.
    const DriverRun allowed = runDriver({chosen, currentPassword(), newPassword()});
    QCOMPARE(allowed.exitCode, 0);
    const QString problem = changeProblem(m_contents, readFile(path), utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestConcurrentChanges::everySuccessIsTrueOfTheFinalFile()
{
    // Two different new passwords, so the final file shows which change it came from.
    const QStringList passwords{newPassword() + "-A", newPassword() + "-B"};
    QMap<QString, int> outcomes;
    QTemporaryDir top;
    QVERIFY(top.isValid());
    for (int round = 0; round < rounds; ++round) {
        const QString path = top.filePath(QStringLiteral("clave-%1.p12").arg(round));
        QVERIFY(writeFile(path, m_fixture.p12));
        QProcess changes[2];
        // Both are started before either is waited for, so that their work can overlap.
        for (int i = 0; i < 2; ++i)
            changes[i].start(driverPath(), {path, currentPassword(), passwords[i]});
        bool succeeded[2];
        QString errors[2];
        for (int i = 0; i < 2; ++i) {
            QVERIFY(changes[i].waitForFinished(60000));
            QCOMPARE(changes[i].exitStatus(), QProcess::NormalExit);
            succeeded[i] = changes[i].exitCode() == 0;
            errors[i] = QString::fromUtf8(changes[i].readAllStandardOutput()).trimmed();
        }

        const QByteArray final = readFile(path);
        for (int i = 0; i < 2; ++i) {
            if (succeeded[i]) {
                // This also enforces at most one success: the single final file would have to pass
                // for both passwords, and it opens with only one.
                const QString problem = changeProblem(m_contents, final, utf8Password(passwords[i]));
                QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("round %1: change %2 said ok, yet %3")
                                                           .arg(round).arg(i).arg(problem)));
            } else {
                // A wrong current password is a fair answer here: the slower change may read the
                // file after the other has already given it a new password.
                QVERIFY2(errors[i] == busy || errors[i] == changed || errors[i] == wrongPassword,
                         qPrintable(errors[i]));
            }
            // The first 24 characters still tell the two messages that begin alike apart: one
            // reads "está" where the other reads "cambió". Each round adds two counts, 80 in all.
            ++outcomes[succeeded[i] ? QStringLiteral("ok") : errors[i].left(24)];
        }
        // If both changes were refused, neither may have written anything.
        if (!succeeded[0] && !succeeded[1])
            QCOMPARE(final, m_fixture.p12);
    }
    QStringList summary;
    for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
        summary << QStringLiteral("%1× «%2»").arg(it.value()).arg(it.key());
    qInfo("%d rounds of two changes: %s", rounds, qPrintable(summary.join(", ")));
}

QTEST_GUILESS_MAIN(TestConcurrentChanges)
#include "tst_concurrentchanges.moc"
