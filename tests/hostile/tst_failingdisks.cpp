#include "hostile_support.h"
#include "p12inspector.h"
#include "keymantle/sslcrypto.h"
#include "support/tools.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hostile;

// Disks that refuse the write and files the user may not touch: each change
// must fail with its own Spanish reason and leave the original byte-identical.
class TestFailingDisks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusedByTheDisk_data();
    void refusedByTheDisk();
    void refusedToAnUnprivilegedUser_data();
    void refusedToAnUnprivilegedUser();
    void readBackFailsOnceTheNewFileIsInPlace();

private:
    Fixture m_fixture;
    QString m_cannotMount; // why no tmpfs can be mounted here, if so
};

namespace {

QString cannotSave(const QString &reason)
{
    return QStringLiteral("No se ha modificado el archivo: %1.").arg(reason);
}

const uid_t nobody = 65534;

// Fills the file system holding directory, then frees freeBytes of it again.
bool fillLeaving(const QString &directory, qint64 freeBytes)
{
    const QString filler = directory + QStringLiteral("/relleno");
    const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'r');
    qint64 written = 0;
    for (ssize_t n; (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
        written += n;
    const bool full = errno == ENOSPC;
    const bool trimmed = ::ftruncate(fd, qMax<qint64>(0, written - freeBytes)) == 0;
    ::close(fd);
    return full && trimmed;
}

struct Ownership
{
    uint uid;
    uint gid;
    uint mode;
    bool operator==(const Ownership &o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

Ownership ownershipOf(const QString &path)
{
    struct stat st = {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return Ownership{st.st_uid, st.st_gid, uint(st.st_mode & 07777)};
}

bool setOwnership(const QString &path, uid_t owner, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    if (::geteuid() == 0 && ::chown(native.constData(), owner, owner) != 0)
        return false;
    return ::chmod(native.constData(), mode) == 0;
}

} // namespace

void TestFailingDisks::initTestCase()
{
    // Large enough to need more than one page of the small tmpfs.
    FixtureOptions options;
    options.extraCertificates = 30;
    m_fixture = makeFixture(currentPassword(), options);
    QVERIFY2(m_fixture.p12.size() > 8192, qPrintable(QString::number(m_fixture.p12.size())));

    // A mount namespace of this process's own: nothing mounted here is seen
    // outside, and it all goes away with the process.
    if (::geteuid() != 0)
        m_cannotMount = QStringLiteral("mounting a tmpfs needs root");
    else if (::unshare(CLONE_NEWNS) != 0)
        m_cannotMount = QStringLiteral("no private mount namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        m_cannotMount = QStringLiteral("mounts cannot be made private: %1").arg(QString::fromLocal8Bit(strerror(errno)));
}

void TestFailingDisks::refusedByTheDisk_data()
{
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("expectedError");

    const QString full = cannotSave(QStringLiteral("el disco está lleno; libere espacio primero"));
    QTest::newRow("full, no room at all") << "full" << full;
    QTest::newRow("full, room for part of the file") << "part" << full;
    QTest::newRow("no inode left for the new file") << "inodes" << full;
    QTest::newRow("read-only mount")
        << "read-only" << cannotSave(QStringLiteral("el disco es de solo lectura; cópielo a otro disco"));
}

void TestFailingDisks::refusedByTheDisk()
{
    QFETCH(QString, disk);
    QFETCH(QString, expectedError);
    if (!m_cannotMount.isEmpty())
        QSKIP(qPrintable(m_cannotMount));

    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray target = QFile::encodeName(mountPoint.path());
    const QByteArray options = disk == "inodes" ? "size=1m,nr_inodes=2" : "size=64k";
    QVERIFY2(::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0,
             strerror(errno));
    const auto unmount = qScopeGuard([&] { ::umount2(target.constData(), MNT_DETACH); });

    const QString path = mountPoint.filePath("clave.p12");
    QVERIFY(writeFile(path, m_fixture.p12));
    if (disk == "full")
        QVERIFY(fillLeaving(mountPoint.path(), 0));
    else if (disk == "part")
        QVERIFY(fillLeaving(mountPoint.path(), 4096));
    else if (disk == "read-only")
        QVERIFY2(::mount(nullptr, target.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                 strerror(errno));
    const QStringList entriesBefore = entriesOf(mountPoint.path());

    keymantle::SslCrypto crypto;
    QString error;
    QVERIFY(!crypto.changePassword(path, currentPassword(), newPassword(), error));
    QCOMPARE(error, expectedError);
    QVERIFY2(secretLeakIn(error).isEmpty(), qPrintable(secretLeakIn(error)));
    QCOMPARE(readFile(path), m_fixture.p12);
    QCOMPARE(entriesOf(mountPoint.path()), entriesBefore);
}

void TestFailingDisks::refusedToAnUnprivilegedUser_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("expectedError");

    QTest::newRow("read-only file")
        << "read-only file" << cannotSave(QStringLiteral("quite «Solo lectura» en sus Propiedades"));
    QTest::newRow("folder the user may not write")
        << "folder" << cannotSave(QStringLiteral("no puede escribir en su carpeta; cópielo a otra"));
    QTest::newRow("file the user may not read")
        << "unreadable" << QStringLiteral("No se puede leer el archivo: no tiene permiso; pida acceso a su administrador.");
}

void TestFailingDisks::refusedToAnUnprivilegedUser()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, expectedError);

    // Root may write anything, so as root the change runs as nobody.
    QStringList asUser;
    if (::geteuid() == 0) {
        ORVEK_SKIP_WITHOUT(QStringLiteral("setpriv"));
        asUser << "setpriv" << QStringLiteral("--reuid=%1").arg(nobody) << QStringLiteral("--regid=%1").arg(nobody)
               << "--clear-groups" << "--";
    }
    // The build folder may be closed to others: the driver runs from a copy.
    QTemporaryDir top;
    QVERIFY(top.isValid());
    QVERIFY(setOwnership(top.path(), ::geteuid(), 0755));
    const QString driver = top.filePath("driver");
    QVERIFY(QFile::copy(driverPath(), driver));
    QVERIFY(setOwnership(driver, ::geteuid(), 0755));
    const DriverRun probe = runDriver(QStringList(), asUser, driver);
    if (!probe.started || probe.exitCode != 2)
        QSKIP("an unprivileged user cannot run programs from the temporary folder");
    const QString folder = top.filePath("carpeta");
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/clave.p12");
    QVERIFY(writeFile(path, m_fixture.p12));
    QVERIFY(setOwnership(path, nobody, obstacle == "read-only file" ? 0444 : obstacle == "unreadable" ? 0200 : 0644));
    QVERIFY(setOwnership(folder, nobody, obstacle == "folder" ? 0555 : 0755));
    const Ownership fileBefore = ownershipOf(path);

    const DriverRun run = runDriver({path, currentPassword(), newPassword()}, asUser, driver);
    QVERIFY(setOwnership(folder, ::geteuid(), 0755));
    QVERIFY(run.exitedNormally);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, expectedError);
    QVERIFY2(secretLeakIn(run.error).isEmpty(), qPrintable(secretLeakIn(run.error)));
    QVERIFY(ownershipOf(path) == fileBefore);
    QVERIFY(setOwnership(path, ::geteuid(), 0600));
    QCOMPARE(readFile(path), m_fixture.p12);
    QCOMPARE(entriesOf(folder), QStringList{"clave.p12"});
}

// The one failure after which the file has changed: reading it back fails,
// here by an EIO injected into the last open of the file's path.
void TestFailingDisks::readBackFailsOnceTheNewFileIsInPlace()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("strace"));
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    QTemporaryDir dir;
    QTemporaryDir logDir;
    QVERIFY(dir.isValid() && logDir.isValid());
    const QString path = QDir(dir.path()).canonicalPath() + QStringLiteral("/clave.p12");
    const QStringList change{path, currentPassword(), newPassword()};
    // LeakSanitizer cannot run under ptrace.
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":detect_leaks=0");

    QVERIFY(writeFile(path, m_fixture.p12));
    const QString log = logDir.filePath("opens.log");
    const DriverRun counted = runDriver(change, {strace, "-f", "-qq", "-o", log, "-P", path, "-e", "trace=open,openat"});
    const int opens = int(readFile(log).count("open"));
    if (!counted.exitedNormally || counted.exitCode != 0 || opens < 2)
        QSKIP("strace cannot trace here (no ptrace permission)");

    QVERIFY(writeFile(path, m_fixture.p12));
    const DriverRun run = runDriver(change, {strace, "-f", "-qq", "-o", "/dev/null", "-P", path, "-e",
                                             "trace=open,openat", "-e",
                                             QStringLiteral("inject=open,openat:error=EIO:when=%1").arg(opens)});
    QVERIFY(run.exitedNormally);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, QStringLiteral("Contraseña cambiada, pero sin comprobar: pruebe a abrirlo con la nueva."));
    const P12Info before = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(before).isEmpty(), qPrintable(openFailure(before)));
    const QString problem = changeProblem(before, readFile(path), utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(entriesOf(dir.path()), QStringList{"clave.p12"});
}

QTEST_GUILESS_MAIN(TestFailingDisks)
#include "tst_failingdisks.moc"
