#include "hostile_support.h"
#include "p12inspector.h"
#include "reprotect_p.h"
#include "keymantle/sslcrypto.h"
#include "support/tools.h"

#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

using namespace hostile;

// Passwords never show in a message, and a change puts nothing on disk but
// the final encrypted file: no plaintext key, no PEM, no stray copy.
class TestSecrets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failureTextsHoldNoPassword_data();
    void failureTextsHoldNoPassword();
    void changeWritesOnlyTheFinalFile();
    void changeOpensNothingElseForWriting();

private:
    Fixture m_fixture;
    P12Info m_contents;
};

namespace {

const QString fileName = QStringLiteral("clave.p12");

QHash<QString, QString> manifestPasswords()
{
    QHash<QString, QString> passwords;
    const QList<QByteArray> lines = readFile(QStringLiteral(ORVEK_TEST_DATA "/vectors/MANIFEST.tsv")).split('\n');
    for (const QByteArray &line : lines.mid(1)) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() > 1 && !fields.at(1).startsWith('('))
            passwords.insert(QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)));
    }
    return passwords;
}

struct WatchEvent
{
    quint32 mask;
    quint32 cookie;
    QString name;
};

QList<WatchEvent> drain(int fd)
{
    QList<WatchEvent> events;
    alignas(struct inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(p);
            events << WatchEvent{event->mask, event->cookie, QString::fromLocal8Bit(event->len ? event->name : "")};
            p += sizeof(struct inotify_event) + event->len;
        }
    }
    return events;
}

bool holdsPlaintext(const QByteArray &bytes, const QByteArray &keyPkcs8)
{
    return bytes.contains(keyPkcs8) || bytes.contains("-----BEGIN") || bytes.contains("PRIVATE KEY");
}

} // namespace

void TestSecrets::initTestCase()
{
    m_fixture = makeFixture(currentPassword());
    m_contents = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(m_contents).isEmpty(), qPrintable(openFailure(m_contents)));
}

void TestSecrets::failureTextsHoldNoPassword_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("ownPassword");

    const QHash<QString, QString> passwords = manifestPasswords();
    QDirIterator files(QStringLiteral(ORVEK_TEST_DATA), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString name = QFileInfo(path).fileName();
        QTest::newRow(qPrintable(path.mid(int(qstrlen(ORVEK_TEST_DATA)) + 1))) << path << passwords.value(name);
    }
}

void TestSecrets::failureTextsHoldNoPassword()
{
    QFETCH(QString, path);
    QFETCH(QString, ownPassword);
    const QByteArray bytes = readFile(path);

    // A wrong password, then, where known, the file's own with a sentinel new
    // one: the error paths past the password check.
    QList<QPair<QString, QString>> attempts{{currentPassword(), newPassword()}};
    if (!ownPassword.isEmpty())
        attempts.append({ownPassword, newPassword()});
    for (const auto &attempt : attempts) {
        QByteArray output;
        const keymantle::Status status = keymantle::reprotect(bytes, attempt.first, attempt.second, output);
        if (status.isOk())
            continue;
        const QString error = status.message();
        QVERIFY(!error.isEmpty());
        QVERIFY2(secretLeakIn(error).isEmpty(), qPrintable(secretLeakIn(error)));
        if (ownPassword.size() >= 4)
            QVERIFY2(!error.contains(ownPassword), qPrintable(error));
    }
}

void TestSecrets::changeWritesOnlyTheFinalFile()
{
    QTemporaryDir dir;
    QTemporaryDir temporary;
    QVERIFY(dir.isValid() && temporary.isValid());
    const QString path = dir.filePath(fileName);
    QVERIFY(writeFile(path, m_fixture.p12));

    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    const auto restore = qScopeGuard([&] { qputenv("TMPDIR", oldTmp); });
    QCOMPARE(QDir::tempPath(), temporary.path());

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closeWatch = qScopeGuard([fd] { ::close(fd); });
    const quint32 writes = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
    const int dirWatch = ::inotify_add_watch(fd, QFile::encodeName(dir.path()).constData(), writes);
    const int tmpWatch = ::inotify_add_watch(fd, QFile::encodeName(temporary.path()).constData(), writes);
    QVERIFY(dirWatch >= 0 && tmpWatch >= 0);

    keymantle::SslCrypto crypto;
    QString error;
    QVERIFY2(crypto.changePassword(path, currentPassword(), newPassword(), error), qPrintable(error));

    // QSaveFile may give its unnamed file a name just before renaming it
    // over the original: allowed, as long as every such name ends there.
    QSet<QString> created;
    QSet<quint32> movedAway;
    const QRegularExpression unnamed(QStringLiteral("^#\\d+$"));
    for (const WatchEvent &event : drain(fd)) {
        const QString what = QStringLiteral("event %1 on \"%2\"").arg(event.mask, 0, 16).arg(event.name);
        QVERIFY2(!event.name.isEmpty(), qPrintable(what));
        QVERIFY2(!(event.mask & IN_DELETE), qPrintable(what));
        if (event.mask & IN_CREATE)
            created << event.name;
        if (event.mask & IN_MOVED_FROM) {
            QVERIFY2(created.remove(event.name), qPrintable(what));
            movedAway << event.cookie;
        } else if (event.mask & IN_MOVED_TO) {
            QVERIFY2(event.name == fileName && movedAway.remove(event.cookie), qPrintable(what));
        } else {
            // "#inode" is how the kernel names a file opened with O_TMPFILE.
            QVERIFY2(event.name == fileName || created.contains(event.name) || unnamed.match(event.name).hasMatch(),
                     qPrintable(what));
        }
    }
    QVERIFY2(created.isEmpty(), "a file made during the change was left behind");
    QVERIFY(movedAway.isEmpty());
    QCOMPARE(entriesOf(temporary.path()), QStringList());
    QCOMPARE(entriesOf(dir.path()), QStringList{fileName});

    const QByteArray written = readFile(path);
    QVERIFY(!holdsPlaintext(written, m_fixture.keyPkcs8));
    const QString problem = changeProblem(m_contents, written, utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestSecrets::changeOpensNothingElseForWriting()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("strace"));
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    QTemporaryDir dir;
    QTemporaryDir logDir;
    const QString path = dir.filePath(fileName);
    QVERIFY(writeFile(path, m_fixture.p12));
    const QString log = logDir.filePath("strace.log");

    QProcess traced;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LeakSanitizer cannot run under ptrace; leaks are looked for elsewhere.
    environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":detect_leaks=0");
    traced.setProcessEnvironment(environment);
    traced.start(strace, {"-f", "-qq", "-o", log, "-e",
                          "trace=open,openat,creat,truncate,rename,renameat,renameat2,link,linkat,symlink,"
                          "symlinkat,unlink,unlinkat,mkdir,mkdirat",
                          driverPath(), path, currentPassword(), newPassword()});
    QVERIFY(traced.waitForFinished(-1));
    if (traced.exitCode() != 0 && readFile(log).isEmpty())
        QSKIP("strace cannot trace here (no ptrace permission)");
    QCOMPARE(traced.exitCode(), 0);

    // Every write, creation, rename or removal happens in the file's folder.
    const QString folder = QFileInfo(path).canonicalPath();
    const QRegularExpression writing(QStringLiteral("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_TMPFILE"));
    const QRegularExpression call(QStringLiteral("^\\d+\\s+(\\w+)\\((.*)\\)\\s+=\\s+(-?\\d+)"));
    int writesInFolder = 0;
    for (const QByteArray &line : readFile(log).split('\n')) {
        const QRegularExpressionMatch m = call.match(QString::fromUtf8(line));
        if (!m.hasMatch() || m.captured(3).startsWith('-'))
            continue;
        const QString name = m.captured(1);
        const QString args = m.captured(2);
        const bool opening = name.startsWith("open");
        if (opening && !writing.match(args).hasMatch())
            continue;
        if (opening && args.contains("\"/dev/null\""))
            continue;
        QVERIFY2(args.contains('"' + folder) || args.contains('"' + dir.path()), line.constData());
        ++writesInFolder;
    }
    QVERIFY2(writesInFolder > 0, "the trace saw no write at all");
    QVERIFY(!holdsPlaintext(readFile(path), m_fixture.keyPkcs8));
}

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
