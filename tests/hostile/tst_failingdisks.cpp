/*
 * Provokes failed password changes on a PKCS#12 file and checks the message, the bytes and the
 * folder listing left behind. One fixture is built at the start, and the tests write it to a fresh
 * folder before bringing in their obstacle: a tiny tmpfs, permissions, system call errors injected
 * by strace, or an append-only flag. The disk test calls SslCrypto in this process; the others
 * start the driver program, so that it can run under setpriv or strace. Rows that need root, a
 * tool or a file system feature skip when it is absent.
 */
#include "hostile_support.h"
#include "support/p12inspector.h"
#include "keymantle/sslcrypto.h"
#include <keymantle/private/status_p.h>
#include "support/tools.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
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
    void faultOfTheDiskOrLockDuringTheChange_data();
    void faultOfTheDiskOrLockDuringTheChange();
    void appendOnlyFolder_data();
    void appendOnlyFolder();

private:
    // Built once in initTestCase and then just read: its p12 bytes are both the file written to
    // disk and the reference it is compared with afterwards.
    Fixture m_fixture;
    QString m_cannotMount; // why no tmpfs can be mounted here, if so
};

namespace {

// Spells out the whole expected sentence, so a test fails if either the common opening or the
// reason inside it changes.
QString cannotSave(const QString &reason)
{
    return QStringLiteral("No se ha modificado el archivo: %1.").arg(reason);
}

// Used as user and as group number alike, both in setOwnership and in the setpriv arguments.
const uid_t nobody = 65534;

// Fills the file system holding directory, then frees freeBytes of it again.
bool fillLeaving(const QString &directory, qint64 freeBytes)
{
    // The filler stays in the folder, so a listing meant for comparison must be taken after this
    // call.
    const QString filler = directory + QStringLiteral("/relleno");
    const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    // One block is one 4 KiB page, the unit in which tmpfs hands out room, so the loop takes the
    // free pages one by one.
    const QByteArray block(4096, 'r');
    qint64 written = 0;
    for (ssize_t n; (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
        written += n;
    // Read errno right after the failed write, before ftruncate or close can overwrite it. Another
    // cause than a full disk makes the function return false.
    const bool full = errno == ENOSPC;
    // Cutting the tail gives back its pages: with 40960 bytes written and 4096 to free, the filler
    // shrinks to 36864 and one page is free. With 0 to free the length stays as it is. qMax keeps
    // the length from going negative when less was written than is to be freed.
    const bool trimmed = ::ftruncate(fd, qMax<qint64>(0, written - freeBytes)) == 0;
    ::close(fd);
    return full && trimmed;
}

// What a refused change must leave alone besides the content: owner, group and permission bits,
// compared as one value.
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
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also carries.
    return Ownership{st.st_uid, st.st_gid, uint(st.st_mode & 07777)};
}

// Gives path to owner, and to the group of the same number, then sets its mode. Without root the
// chown is left out: the files were created by the current user, who is then also the one running
// the driver, so the mode alone makes the obstacle.
bool setOwnership(const QString &path, uid_t owner, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    if (::geteuid() == 0 && ::chown(native.constData(), owner, owner) != 0)
        return false;
    return ::chmod(native.constData(), mode) == 0;
}

} // namespace

// Prepares the fixture and a private mount namespace. A failure to get the namespace is stored
// rather than skipped here, because a QSKIP in initTestCase would skip the whole class, while
// refusedByTheDisk is the one test that mounts anything.
void TestFailingDisks::initTestCase()
{
    // Large enough to need more than one page of the small tmpfs.
    FixtureOptions options;
    // The extra certificates are there for their bulk alone.
    options.extraCertificates = 30;
    m_fixture = makeFixture(currentPassword(), options);
    // Over 8192 bytes means at least three pages of 4 KiB. The row that leaves a single page free
    // depends on this: the new file must start to fit and then run out.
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

// The three ways of running out share one message, since the system reports missing blocks and
// missing inodes with the same ENOSPC.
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

// Mounts a small tmpfs, puts the file on it, applies the obstacle and then asks for the change in
// this process. The order matters: the original must be written while the disk still accepts it.
void TestFailingDisks::refusedByTheDisk()
{
    QFETCH(QString, disk);
    QFETCH(QString, expectedError);
    if (!m_cannotMount.isEmpty())
        QSKIP(qPrintable(m_cannotMount));

    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray target = QFile::encodeName(mountPoint.path());
    // With two inodes the root folder takes one and clave.p12 the other, so creating a further
    // file fails although there is plenty of room. The 64 KiB of the other rows are 16 pages,
    // quickly filled.
    const QByteArray options = disk == "inodes" ? "size=1m,nr_inodes=2" : "size=64k";
    QVERIFY2(::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0,
             strerror(errno));
    // Declared after mountPoint and therefore run before its destructor, which could not remove a
    // folder that is still a mount point. MNT_DETACH lets go of the mount even if something in it
    // is still open.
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
    // Taken after the obstacle is in place, so the filler counts as expected and a temporary file
    // left by the change would show up.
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

// Runs the driver as a user without special rights against a file or folder whose mode forbids one
// step. The mode is changed back in stages afterwards, because the checks themselves need access.
void TestFailingDisks::refusedToAnUnprivilegedUser()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, expectedError);

    // Root may write anything, so as root the change runs as nobody.
    QStringList asUser;
    if (::geteuid() == 0) {
        // Without setpriv there is no way to drop root here, and root would pass every permission
        // check.
        ORVEK_SKIP_WITHOUT(QStringLiteral("setpriv"));
        asUser << "setpriv" << QStringLiteral("--reuid=%1").arg(nobody) << QStringLiteral("--regid=%1").arg(nobody)
               << "--clear-groups" << "--";
    }
    // The build folder may be closed to others: the driver runs from a copy.
    QTemporaryDir top;
    QVERIFY(top.isValid());
    // QTemporaryDir creates its folder with mode 0700, which would keep nobody from reaching
    // anything inside it.
    QVERIFY(setOwnership(top.path(), ::geteuid(), 0755));
    const QString driver = top.filePath("driver");
    QVERIFY(QFile::copy(driverPath(), driver));
    QVERIFY(setOwnership(driver, ::geteuid(), 0755));
    // A trial run without arguments, for which the driver is expected to end with code 2. Any
    // other result, as from a temporary folder mounted noexec, means that the real run would fail
    // for reasons unrelated to the obstacle.
    const DriverRun probe = runDriver(QStringList(), asUser, driver);
    if (!probe.started || probe.exitCode != 2)
        QSKIP("an unprivileged user cannot run programs from the temporary folder");
    const QString folder = top.filePath("carpeta");
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/clave.p12");
    QVERIFY(writeFile(path, m_fixture.p12));
    // Owned by the user who runs the change, so the owner bits decide: 0444 takes away writing,
    // 0200 takes away reading, and 0644 leaves the file itself free when the folder is the
    // obstacle.
    QVERIFY(setOwnership(path, nobody, obstacle == "read-only file" ? 0444 : obstacle == "unreadable" ? 0200 : 0644));
    // With 0555 the folder can be listed and entered, but no file can be created or renamed in it.
    QVERIFY(setOwnership(folder, nobody, obstacle == "folder" ? 0555 : 0755));
    const Ownership fileBefore = ownershipOf(path);

    const DriverRun run = runDriver({path, currentPassword(), newPassword()}, asUser, driver);
    // Restored before the first check that can leave the function: a folder still at 0555 could
    // not be emptied by QTemporaryDir when the test runs without root.
    QVERIFY(setOwnership(folder, ::geteuid(), 0755));
    QVERIFY(run.exitedNormally);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, expectedError);
    QVERIFY2(secretLeakIn(run.error).isEmpty(), qPrintable(secretLeakIn(run.error)));
    // Compared before the next line alters owner and mode for the test's own reading; the 0200
    // file could not be read back otherwise.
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
    // The -P option limits the trace to calls on this path, so the libraries and settings the
    // driver opens do not enter the count.
    const DriverRun counted = runDriver(change, {strace, "-f", "-qq", "-o", log, "-P", path, "-e", "trace=open,openat"});
    const int opens = int(readFile(log).count("open"));
    // The failing open must come after an earlier one that reads the original, hence at least two.
    // A traced run that does not succeed says nothing about the program, so it skips.
    if (!counted.exitedNormally || counted.exitCode != 0 || opens < 2)
        QSKIP("strace cannot trace here (no ptrace permission)");

    // The counting run succeeded and changed the password, so the original has to be put back
    // first.
    QVERIFY(writeFile(path, m_fixture.p12));
    // If the first run logged four opens, when=4 lets three through and fails the fourth, by which
    // time the new file has taken the old one's place.
    const DriverRun run = runDriver(change, {strace, "-f", "-qq", "-o", "/dev/null", "-P", path, "-e",
                                             "trace=open,openat", "-e",
                                             QStringLiteral("inject=open,openat:error=EIO:when=%1").arg(opens)});
    QVERIFY(run.exitedNormally);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, QStringLiteral("Contraseña cambiada, pero sin comprobar: pruebe a abrirlo con la nueva."));
    // The exit code reports a failure, yet the content must be a complete change: the original
    // opened with the old password is compared with the file on disk opened with the new one.
    const P12Info before = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    QVERIFY2(openFailure(before).isEmpty(), qPrintable(openFailure(before)));
    const QString problem = changeProblem(before, readFile(path), utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(entriesOf(dir.path()), QStringList{"clave.p12"});
}

namespace {

// The system calls of one successful change that touch path, in order, as
// strace names them ("openat", "read", ...).
QStringList callsOnPath(const QString &strace, const QStringList &change, const QString &path, const QString &log)
{
    const DriverRun run = runDriver(change, {strace, "-f", "-qq", "-o", log, "-P", path, "-e", "trace=openat,pread64,flock"});
    QStringList calls;
    if (!run.exitedNormally || run.exitCode != 0)
        return calls;
    for (const QByteArray &line : readFile(log).split('\n')) {
        // With -f strace puts the process number first: "1234  openat(AT_FDCWD, ..." loses the
        // number and the spaces here, and the next lines keep "openat". Lines without a
        // parenthesis are no calls and are dropped.
        const QByteArray call = line.mid(line.indexOf(' ') + 1).trimmed();
        if (!call.isEmpty() && call.contains('('))
            calls << QString::fromLatin1(call.left(call.indexOf('(')));
    }
    return calls;
}

// 1-based count of syscall among calls up to the index-th one.
int ordinalOf(const QStringList &calls, int index)
{
    return int(std::count(calls.begin(), calls.begin() + index + 1, calls.at(index)));
}

// The chattr flags of path changed; false when the file system or the user cannot.
bool changeFlags(const QString &path, int added, int removed)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    const bool changed = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags = (flags | added) & ~removed, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    return changed;
}

} // namespace

// The expected texts come from Status itself, so these rows check which reason is chosen rather
// than its wording.
void TestFailingDisks::faultOfTheDiskOrLockDuringTheChange_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expectedError");

    // Nothing changed the file: it still opens with the current password.
    const QString readError = keymantle::Status::cannotRead(keymantle::FileCause::DiskFault).message();
    QTest::newRow("open fails re-reading the file before the rename") << "second open" << readError;
    QTest::newRow("read fails re-reading the file before the rename") << "first read after the second open"
                                                                      << readError;
    QTest::newRow("the file system refuses the lock")
        << "lock" << keymantle::Status::cannotLock().message();
}

// EIO and ENOLCK injected into one system call of the change on the file's path.
void TestFailingDisks::faultOfTheDiskOrLockDuringTheChange()
{
    QFETCH(QString, fault);
    QFETCH(QString, expectedError);
    ORVEK_SKIP_WITHOUT(QStringLiteral("strace"));
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    QTemporaryDir dir;
    QTemporaryDir logDir;
    QVERIFY(dir.isValid() && logDir.isValid());
    const QString path = QDir(dir.path()).canonicalPath() + QStringLiteral("/clave.p12");
    const QStringList change{path, currentPassword(), newPassword()};
    qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":detect_leaks=0");

    QVERIFY(writeFile(path, m_fixture.p12));
    const QStringList calls = callsOnPath(strace, change, path, logDir.filePath("calls.log"));
    // A full change is expected to open the path at least three times: to read it, to re-read it
    // before the rename and to read the result back. This also guarantees that secondOpen below
    // exists.
    if (calls.count("openat") < 3)
        QSKIP("strace cannot trace here (no ptrace permission)");
    // The search restarts one place after the first openat, giving an index into the mixed list
    // and not yet a count.
    const int secondOpen = int(calls.indexOf("openat", calls.indexOf("openat") + 1));
    QString inject;
    if (fault == "second open")
        inject = QStringLiteral("inject=openat:error=EIO:when=%1").arg(ordinalOf(calls, secondOpen));
    else if (fault == "lock")
        inject = QStringLiteral("inject=flock:error=ENOLCK");
    else
        inject = QStringLiteral("inject=pread64:error=EIO:when=%1")
                     .arg(ordinalOf(calls, int(calls.indexOf("pread64", secondOpen))));

    QVERIFY(writeFile(path, m_fixture.p12));
    const DriverRun run = runDriver(change, {strace, "-f", "-qq", "-o", "/dev/null", "-P", path, "-e",
                                             "trace=openat,pread64,flock", "-e", inject});
    QVERIFY(run.exitedNormally);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.error, expectedError);
    QCOMPARE(readFile(path), m_fixture.p12);
    QCOMPARE(entriesOf(dir.path()), QStringList{"clave.p12"});
}

void TestFailingDisks::appendOnlyFolder_data()
{
    QTest::addColumn<bool>("flagsReported");
    QTest::newRow("the folder's flags can be read") << true;
    // As over a network file system that keeps the flag to itself: every
    // ioctl fails, the new file is named and can be neither renamed nor removed.
    QTest::newRow("the folder's flags cannot be read") << false;
}

// chattr +a on the folder: files may be added and never renamed or removed.
void TestFailingDisks::appendOnlyFolder()
{
    QFETCH(bool, flagsReported);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = QDir(dir.path()).canonicalPath() + QStringLiteral("/clave.p12");
    QVERIFY(writeFile(path, m_fixture.p12));
    if (!changeFlags(dir.path(), FS_APPEND_FL, 0))
        QSKIP(qPrintable(QStringLiteral("no append-only folders here: %1").arg(qt_error_string(errno))));
    // Runs before the destructor of dir, which could not delete the files while the flag is set.
    const auto writable = qScopeGuard([&] { changeFlags(dir.path(), 0, FS_APPEND_FL); });

    QStringList prefix;
    if (!flagsReported) {
        ORVEK_SKIP_WITHOUT(QStringLiteral("strace"));
        qputenv("ASAN_OPTIONS", qgetenv("ASAN_OPTIONS") + ":detect_leaks=0");
        // No -P here: the error hits every ioctl of the driver, whatever it is called on.
        prefix << QStandardPaths::findExecutable(QStringLiteral("strace")) << "-f" << "-qq" << "-o" << "/dev/null"
               << "-e" << "trace=ioctl" << "-e" << "inject=ioctl:error=ENOTTY";
    }
    const DriverRun run = runDriver({path, currentPassword(), newPassword()}, prefix);
    QVERIFY(run.exitedNormally);
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(readFile(path), m_fixture.p12);
    if (flagsReported) {
        QCOMPARE(run.error, cannotSave(QStringLiteral("no puede escribir en su carpeta; cópielo a otra")));
        QCOMPARE(entriesOf(dir.path()), QStringList{"clave.p12"});
        return;
    }
    const QStringList entries = entriesOf(dir.path());
    QCOMPARE(entries.size(), 2);
    // Relies on the listing being in name order: clave.p12 comes before any longer name that
    // starts with it, such as clave.p12.aB3xY9.
    const QString leftover = entries.at(1);
    QVERIFY2(QRegularExpression(QStringLiteral("^clave\\.p12\\.\\w{6}$")).match(leftover).hasMatch(),
             qPrintable(leftover));
    QCOMPARE(run.error, keymantle::Status::leftBehind(leftover).message());
    // Emptied: nothing in it opens with the new password.
    QCOMPARE(readFile(dir.filePath(leftover)), QByteArray());
}

// Runs under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFailingDisks)
#include "tst_failingdisks.moc"
