#include "hostile_support.h"
#include "support/p12inspector.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace hostile;

// A change killed with SIGKILL at any moment must leave the file opening with
// the old password or the new one, holding what it held, and nothing beside it
// but, at worst, the finished new copy.
class TestCrashConsistency : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void survivesKillAtRandomPoints();
    void survivesKillAtTheSave();

private:
    pid_t startChange(const QString &path) const;
    // "old", "new", or what is wrong with the file the change left
    QString outcomeFor(const QByteArray &bytes, const Fixture &original, const P12Info &contents) const;
    QString outcomeAfter(const QString &directory) const;

    Fixture m_fixture;
    P12Info m_contents;
    qint64 m_callNanoseconds = 0;
    QList<QByteArray> m_environmentStrings;
    QVector<char *> m_environment;
};

namespace {

constexpr int killCount = 200;
// The sanitizers' allocator slows OpenSSL's key derivation several times over.
#ifdef HOSTILE_SANITIZED
constexpr int fixtureIterations = 20000;
#else
constexpr int fixtureIterations = 60000;
#endif
const QString fileName = QStringLiteral("clave.p12");

// The name QSaveFile links its finished file under before renaming it.
bool isTemporaryName(const QString &entry)
{
    static const QRegularExpression pattern(QStringLiteral("^") + QRegularExpression::escape(fileName)
                                            + QStringLiteral("\\.\\w{6}$"));
    return pattern.match(entry).hasMatch();
}

void sleepNanoseconds(qint64 ns)
{
    struct timespec t = {time_t(ns / 1000000000), long(ns % 1000000000)};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

} // namespace

pid_t TestCrashConsistency::startChange(const QString &path) const
{
    const QByteArray program = QFile::encodeName(driverPath());
    const QByteArray file = QFile::encodeName(path);
    const QByteArray current = currentPassword().toUtf8();
    const QByteArray next = newPassword().toUtf8();
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(file.constData()),
                    const_cast<char *>(current.constData()), const_cast<char *>(next.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.constData(), &actions, nullptr, argv, m_environment.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

QString TestCrashConsistency::outcomeFor(const QByteArray &bytes, const Fixture &original,
                                         const P12Info &originalContents) const
{
    if (bytes == original.p12)
        return QStringLiteral("old");
    const P12Info contents = inspectPkcs12(bytes, utf8Password(newPassword()));
    const QString why = openFailure(contents);
    if (!why.isEmpty())
        return QStringLiteral("the file (%1 bytes) opens with neither password: %2").arg(bytes.size()).arg(why);
    const QString difference = changeDifference(originalContents, contents);
    if (!difference.isEmpty())
        return QStringLiteral("the file opens with the new password but is not what the change makes: %1")
            .arg(difference);
    return QStringLiteral("new");
}

QString TestCrashConsistency::outcomeAfter(const QString &directory) const
{
    const QStringList entries = entriesOf(directory);
    if (!entries.contains(fileName))
        return QStringLiteral("the folder holds %1").arg(entries.join(", "));
    // A kill that lands between the save's link and its rename leaves the
    // finished new copy beside the original (see survivesKillAtTheSave).
    for (const QString &entry : entries) {
        if (entry == fileName)
            continue;
        const QByteArray leftover = readFile(directory + '/' + entry);
        if (!isTemporaryName(entry) || leftover.contains(m_fixture.keyPkcs8)
            || outcomeFor(leftover, m_fixture, m_contents) != QLatin1String("new"))
            return QStringLiteral("the folder holds %1").arg(entries.join(", "));
    }
    return outcomeFor(readFile(directory + '/' + fileName), m_fixture, m_contents);
}

void TestCrashConsistency::initTestCase()
{
    // A killed child never gets to look for leaks, and LeakSanitizer's thread
    // suspension only gets in the way of the kill.
    for (char **variable = environ; *variable; ++variable) {
        if (qstrncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            m_environmentStrings << QByteArray(*variable);
    }
    m_environmentStrings << "ASAN_OPTIONS=" + qgetenv("ASAN_OPTIONS") + ":detect_leaks=0";
    for (QByteArray &variable : m_environmentStrings)
        m_environment << variable.data();
    m_environment << nullptr;

    // High iteration counts so that the change lasts long enough to be cut
    // at many distinct points.
    FixtureOptions options;
    options.iterations = fixtureIterations;
    options.macIterations = fixtureIterations;
    options.extraCertificates = 2;
    m_fixture = makeFixture(currentPassword(), options);
    m_contents = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(m_contents).isEmpty(), qPrintable(openFailure(m_contents)));

    // The first run pays for a cold start; the median of three is typical.
    QList<qint64> durations;
    for (int run = 0; run < 3; ++run) {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath(fileName), m_fixture.p12));
        QElapsedTimer timer;
        timer.start();
        const pid_t pid = startChange(dir.filePath(fileName));
        QVERIFY(pid > 0);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        durations << timer.nsecsElapsed();
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(outcomeAfter(dir.path()), QStringLiteral("new"));
    }
    std::sort(durations.begin(), durations.end());
    m_callNanoseconds = durations.at(1);
}

void TestCrashConsistency::survivesKillAtRandomPoints()
{
    quint32 seed = QRandomGenerator::global()->generate();
    if (qEnvironmentVariableIsSet("HOSTILE_KILL_SEED"))
        seed = quint32(qEnvironmentVariableIntValue("HOSTILE_KILL_SEED"));
    QRandomGenerator random(seed);
    qInfo("kill seed %u (HOSTILE_KILL_SEED repeats it); one change lasts %lld ms", seed,
          m_callNanoseconds / 1000000);

    int keptOld = 0;
    int becameNew = 0;
    int finishedFirst = 0;
    QTemporaryDir top;
    QVERIFY(top.isValid());
    for (int i = 0; i < killCount; ++i) {
        // Slightly past the whole call, so that its very end is cut too.
        const qint64 delay = qint64(random.bounded(1.1) * double(m_callNanoseconds));
        const QString dir = top.filePath(QString::number(i));
        QVERIFY(QDir().mkdir(dir));
        QVERIFY(writeFile(dir + '/' + fileName, m_fixture.p12));

        const pid_t pid = startChange(dir + '/' + fileName);
        QVERIFY(pid > 0);
        sleepNanoseconds(delay);
        ::kill(pid, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        if (WIFEXITED(status)) {
            ++finishedFirst;
            QCOMPARE(WEXITSTATUS(status), 0);
        }

        const QString outcome = outcomeAfter(dir);
        QVERIFY2(outcome == "old" || outcome == "new",
                 qPrintable(QStringLiteral("kill %1 after %2 us: %3").arg(i).arg(delay / 1000).arg(outcome)));
        (outcome == "old" ? keptOld : becameNew)++;
        QVERIFY(QDir(dir).removeRecursively());
    }
    qInfo("%d kills: %d left the old file, %d the new one; %d changes had finished before their kill", killCount,
          keptOld, becameNew, finishedFirst);
    QVERIFY2(keptOld > 0 && keptOld + becameNew > finishedFirst, "no kill landed inside the call");
}

// Kills aimed at the instant the save first gives the new file a name in the
// folder. QSaveFile writes an unnamed file, links it under a temporary name and
// renames that over the original; a kill between those two calls leaves the
// complete new file beside the intact old one, a window no atomic replace on
// POSIX can close. What must hold: the original opens as before or as new,
// and whatever is left beside it is that same new file, never plaintext.
void TestCrashConsistency::survivesKillAtTheSave()
{
    const Fixture quick = makeFixture(currentPassword());
    const P12Info quickContents = inspectPkcs12(quick.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(quickContents).isEmpty(), qPrintable(openFailure(quickContents)));

    int leftBeside = 0;
    int keptOld = 0;
    QTemporaryDir top;
    QVERIFY(top.isValid());
    for (int i = 0; i < 50; ++i) {
        const QString dir = top.filePath(QString::number(i));
        QVERIFY(QDir().mkdir(dir));
        const QString path = dir + '/' + fileName;
        QVERIFY(writeFile(path, quick.p12));
        const int watch = ::inotify_init1(IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO) >= 0);

        const pid_t pid = startChange(path);
        QVERIFY(pid > 0);
        struct pollfd ready = {watch, POLLIN, 0};
        const bool named = ::poll(&ready, 1, 60000) == 1;
        ::kill(pid, SIGKILL);
        ::close(watch);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY2(named, "the change never wrote into the folder");

        const QString outcome = outcomeFor(readFile(path), quick, quickContents);
        QVERIFY2(outcome == "old" || outcome == "new", qPrintable(QStringLiteral("kill %1: %2").arg(i).arg(outcome)));
        keptOld += outcome == "old";
        for (const QString &entry : entriesOf(dir)) {
            if (entry == fileName)
                continue;
            QVERIFY2(isTemporaryName(entry), qPrintable(entry));
            const QByteArray leftover = readFile(dir + '/' + entry);
            QCOMPARE(outcomeFor(leftover, quick, quickContents), QStringLiteral("new"));
            QVERIFY(!leftover.contains(quick.keyPkcs8));
            ++leftBeside;
        }
        QVERIFY(QDir(dir).removeRecursively());
    }
    qInfo("50 kills at the save: %d left the old file, %d a finished new copy beside it", keptOld, leftBeside);
}

QTEST_GUILESS_MAIN(TestCrashConsistency)
#include "tst_crashconsistency.moc"
