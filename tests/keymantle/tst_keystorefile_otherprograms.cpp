#include <keymantle/private/keystorefile_p.h>
#include "support/files.h"
#include "systemcallhooks.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace keymantle;

// Other programs that do not take the change lock act on the file at the
// worst moments of a replacement, and disks lie about a write: the change is
// refused with the true sentence, or put back, and never loses their work.
class TestKeyStoreFileOtherPrograms : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void anotherProgramActsMeanwhile_data();
    void anotherProgramActsMeanwhile();
    void anotherProgramReplacesTheNewFileAtOnce();
    void writeThatReportsSuccessWithoutWriting();
    void flagsTheFileSystemCannotKeep();
    void opensNothingButRegularFiles_data();
    void opensNothingButRegularFiles();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QScopedPointer<QTemporaryDir> m_dir;
};

namespace {

const QByteArray original("original");
const QByteArray replacement("nuevo");

QString changedMeanwhile()
{
    return Status::changedMeanwhile().message();
}

QString hardLinks()
{
    return Status::hardLinks().message();
}

// Writes into the same inode, as an editor that saves in place does.
bool rewriteInPlace(const QString &file, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_TRUNC);
    const bool written = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

uint modeOf(const QString &file)
{
    struct stat st = {};
    ::lstat(QFile::encodeName(file).constData(), &st);
    return uint(st.st_mode & 07777);
}

} // namespace

void TestKeyStoreFileOtherPrograms::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestKeyStoreFileOtherPrograms::cleanup() { systemcallhooks::clear(); }

void TestKeyStoreFileOtherPrograms::anotherProgramActsMeanwhile_data()
{
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<QByteArray>("expectedContents");
    QTest::addColumn<uint>("expectedMode");
    QTest::addColumn<QStringList>("expectedEntries");

    const QStringList alone{"clave.p12"};
    const QStringList linked{"clave.p12", "copia.p12"};
    const QStringList moved{"clave.p12", "movida.p12"};
    // While the new file is written, before the last look at the original.
    const QString written = QStringLiteral("new file written");
    QTest::newRow("saved in place while writing")
        << written << "rewrite" << changedMeanwhile() << QByteArray("otra versión") << 0600u << alone;
    QTest::newRow("saved by a rename of its own while writing")
        << written << "replace" << changedMeanwhile() << QByteArray("otra versión") << 0600u << alone;
    QTest::newRow("chmod while writing") << written << "chmod" << changedMeanwhile() << original << 0640u << alone;
    QTest::newRow("hard link while writing") << written << "link" << hardLinks() << original << 0600u << linked;
    // Moved away with a symbolic link (mode 0777) left in its place: the
    // original lives on elsewhere, under the current password.
    QTest::newRow("moved away while writing")
        << written << "move" << changedMeanwhile() << original << 0777u << moved;

    // After that last look, just before the rename: what was renamed over is
    // put back, under its own name again if it has another one by then.
    const QString renaming = QStringLiteral("just before the rename");
    QTest::newRow("saved in place just before the rename")
        << renaming << "rewrite" << changedMeanwhile() << QByteArray("otra versión") << 0600u << alone;
    QTest::newRow("chmod just before the rename")
        << renaming << "chmod" << changedMeanwhile() << original << 0640u << alone;
    QTest::newRow("user attribute set just before the rename")
        << renaming << "attribute" << changedMeanwhile() << original << 0600u << alone;
    QTest::newRow("hard link just before the rename") << renaming << "link" << hardLinks() << original << 0600u << linked;
    QTest::newRow("moved away just before the rename")
        << renaming << "move" << hardLinks() << original << 0600u << moved;
}

void TestKeyStoreFileOtherPrograms::anotherProgramActsMeanwhile()
{
    QFETCH(QString, moment);
    QFETCH(QString, action);
    QFETCH(QString, expectedError);
    QFETCH(QByteArray, expectedContents);
    QFETCH(uint, expectedMode);
    QFETCH(QStringList, expectedEntries);
    const QString file = path("clave.p12");
    QVERIFY(testsupport::writeFile(file, original));
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0600), 0);

    KeyStoreSnapshot snapshot;
    const Status read = readKeyStore(file, snapshot);
    QVERIFY2(read.isOk(), qPrintable(read.message()));

    bool acted = false;
    auto act = [&] {
        const QByteArray native = QFile::encodeName(file);
        if (action == "rewrite") {
            acted = rewriteInPlace(file, "otra versión");
        } else if (action == "replace") {
            const QString copy = path("guardando.tmp");
            acted = testsupport::writeFile(copy, "otra versión")
                && ::chmod(QFile::encodeName(copy).constData(), 0600) == 0
                && ::rename(QFile::encodeName(copy).constData(), native.constData()) == 0;
        } else if (action == "chmod") {
            acted = ::chmod(native.constData(), 0640) == 0;
        } else if (action == "attribute") {
            acted = ::setxattr(native.constData(), "user.origen", "otro", 4, 0) == 0;
        } else if (action == "link") {
            acted = ::link(native.constData(), QFile::encodeName(path("copia.p12")).constData()) == 0;
        } else if (action == "move") {
            const QByteArray elsewhere = QFile::encodeName(path("movida.p12"));
            acted = ::rename(native.constData(), elsewhere.constData()) == 0
                && ::symlink(elsewhere.constData(), native.constData()) == 0;
        }
    };
    if (moment == "new file written")
        systemcallhooks::onSyncOfUnnamedFile(act);
    else
        systemcallhooks::beforeRename(act);

    const Status replaced = replaceKeyStore(snapshot, replacement);
    QVERIFY(acted);
    QCOMPARE(replaced.message(), expectedError);
    QCOMPARE(testsupport::readFile(file), expectedContents);
    QCOMPARE(modeOf(file), expectedMode);
    QCOMPARE(testsupport::entriesOf(m_dir->path()), expectedEntries);
    for (const QString &entry : expectedEntries)
        QVERIFY2(testsupport::readFile(path(entry)) != replacement, qPrintable(entry));
    if (action == "attribute") {
        char value[16];
        QCOMPARE(::getxattr(QFile::encodeName(file).constData(), "user.origen", value, sizeof value), ssize_t(4));
    }
}

// Read back after the rename, the path holds another program's file: the
// password was changed, and what opens the file now is not known.
void TestKeyStoreFileOtherPrograms::anotherProgramReplacesTheNewFileAtOnce()
{
    const QString file = path("clave.p12");
    QVERIFY(testsupport::writeFile(file, original));
    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(file, snapshot).isOk());
    bool acted = false;
    systemcallhooks::onSyncOfFolder([&] {
        const QString copy = path("guardando.tmp");
        acted = testsupport::writeFile(copy, "otra versión")
            && ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(file).constData()) == 0;
    });

    const Status replaced = replaceKeyStore(snapshot, replacement);
    QVERIFY(acted);
    QCOMPARE(replaced.message(), Status::replacedRightAfter().message());
    QCOMPARE(testsupport::entriesOf(m_dir->path()), QStringList{"clave.p12"});
}

// A disk that acknowledges a write it never made: the new file is read back
// from the disk before it may replace anything.
void TestKeyStoreFileOtherPrograms::writeThatReportsSuccessWithoutWriting()
{
    const QString file = path("clave.p12");
    QVERIFY(testsupport::writeFile(file, original));
    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(file, snapshot).isOk());
    systemcallhooks::setWritesToUnnamedFilesVanish(true);

    const Status replaced = replaceKeyStore(snapshot, replacement);
    systemcallhooks::setWritesToUnnamedFilesVanish(false);
    QCOMPARE(replaced.message(), Status::cannotWrite(FileCause::DiskFault).message());
    QCOMPARE(testsupport::readFile(file), original);
    QCOMPARE(testsupport::entriesOf(m_dir->path()), QStringList{"clave.p12"});
}

// chattr +d kept by a file system that takes no flag on the new file: refused
// before the rename, not an "ok" that lost it.
void TestKeyStoreFileOtherPrograms::flagsTheFileSystemCannotKeep()
{
    const QString file = path("clave.p12");
    QVERIFY(testsupport::writeFile(file, original));
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
    int flags = 0;
    const bool flagged = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    if (!flagged)
        QSKIP("no chattr flags on this file system");
    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(file, snapshot).isOk());
    systemcallhooks::setFlagChangesRefused(true);

    const Status replaced = replaceKeyStore(snapshot, replacement);
    systemcallhooks::setFlagChangesRefused(false);
    QCOMPARE(replaced.message(), Status::cannotWrite(FileCause::AttributesNotKept).message());
    QCOMPARE(testsupport::readFile(file), original);
    QCOMPARE(testsupport::entriesOf(m_dir->path()), QStringList{"clave.p12"});
}

void TestKeyStoreFileOtherPrograms::opensNothingButRegularFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("symbolic link to a fifo") << "link to fifo";
}

// Opening a FIFO lets a writer blocked on it go, and a device's open can act:
// the path is looked at before it is opened. inotify sees every open that
// succeeds, as a FIFO's does.
void TestKeyStoreFileOtherPrograms::opensNothingButRegularFiles()
{
    QFETCH(QString, kind);
    const QString special = path("especial.p12");
    const QByteArray native = QFile::encodeName(special);
    QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    const QString chosen = kind == "link to fifo" ? path("enlace.p12") : special;
    if (kind == "link to fifo")
        QCOMPARE(::symlink(native.constData(), QFile::encodeName(chosen).constData()), 0);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    const auto closeWatch = qScopeGuard([&] { ::close(watch); });
    QVERIFY(::inotify_add_watch(watch, native.constData(), IN_OPEN) >= 0);

    KeyStoreSnapshot snapshot;
    const Status read = readKeyStore(chosen, snapshot);
    QCOMPARE(read.message(), Status::notRegularFile().message());
    char events[4096];
    QCOMPARE(::read(watch, events, sizeof events), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

QTEST_GUILESS_MAIN(TestKeyStoreFileOtherPrograms)
#include "tst_keystorefile_otherprograms.moc"
