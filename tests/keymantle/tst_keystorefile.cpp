/*
 * Runs `readKeyStore` and `replaceKeyStore` against real files, links, a FIFO and a device, and
 * compares both the Spanish message returned and what is left on disk. The replacement tests
 * follow one path: write a file, read it into a `KeyStoreSnapshot`, sometimes alter the file, hand
 * the snapshot to `replaceKeyStore`, then look at contents, inode, mode or folder entries. The
 * `_data` functions supply the rows, whose short words select a branch in the matching test. The
 * tests share only the temporary folder, which is renewed before each run.
 */
#include <keymantle/private/keystorefile_p.h>
#include "support/files.h"
#include "support/tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace keymantle;

class TestKeyStoreFile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and again for every data row, so no row sees
    // files left by another.
    void init();
    void refusesWhatIsNotARegularFile_data();
    void refusesWhatIsNotARegularFile();
    void readsThroughSymbolicLink();
    void replacesAtomicallyKeepingMode();
    void replacesTargetOfSymbolicLink();
    void refusesWhenFileChangedMeanwhile_data();
    void refusesWhenFileChangedMeanwhile();
    void refusesReadOnlyOrLinkedFile_data();
    void refusesReadOnlyOrLinkedFile();
    void reportsUnwritableDirectory();

private:
    // Returns the full path, or a null string if writing failed. The name may contain a subfolder,
    // which the callers create first.
    QString writeFile(const QString &name, const QByteArray &contents);
    QStringList directoryEntries() const;
    static void runAsUnprivilegedUser(const char *function);

    // Owns the folder: resetting or destroying the pointer deletes it from disk with its contents.
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestKeyStoreFile::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

QString TestKeyStoreFile::writeFile(const QString &name, const QByteArray &contents)
{
    const QString path = m_dir->filePath(name);
    return testsupport::writeFile(path, contents) ? path : QString();
}

// Compared with exact lists, so that a working file left behind by a replacement makes the test
// fail.
QStringList TestKeyStoreFile::directoryEntries() const
{
    return testsupport::entriesOf(m_dir->path());
}

void TestKeyStoreFile::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedError");

    // No branch in the test handles "empty": the path simply stays a null string.
    QTest::newRow("empty path") << "empty" << "No se ha elegido ningún archivo P12; elíjalo con el botón «...».";
    const QString notFound = QStringLiteral("No se encuentra el archivo P12 seleccionado; elíjalo de nuevo.");
    QTest::newRow("missing file") << "missing" << notFound;
    QTest::newRow("dangling link") << "dangling" << notFound;
    QTest::newRow("path through a file") << "through-file" << notFound;
    const QString notRegular =
        QStringLiteral("La ruta elegida es una carpeta o un dispositivo; elija un archivo P12.");
    QTest::newRow("directory") << "directory" << notRegular;
    QTest::newRow("fifo") << "fifo" << notRegular;
    QTest::newRow("character device") << "device" << notRegular;
    QTest::newRow("over the size cap")
        << "huge" << "El archivo es demasiado grande para ser un P12; elija el correcto.";
}

void TestKeyStoreFile::refusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedError);

    // Every kind but "empty" gives a path below; the expected failure must come from
    // `readKeyStore`, so the setup steps have checks of their own where they can fail.
    QString path;
    if (kind == "missing") {
        path = m_dir->filePath("nada.p12");
    } else if (kind == "dangling") {
        path = m_dir->filePath("enlace.p12");
        // The link's target is never created, so the link exists while the file it names does not.
        QVERIFY(QFile::link(m_dir->filePath("borrado.p12"), path));
    } else if (kind == "through-file") {
        // A regular file stands where a folder is needed. The system reports this as "not a
        // directory" rather than "no such file", yet the user must get the same sentence.
        path = writeFile("archivo", "x") + "/dentro.p12";
    } else if (kind == "directory") {
        path = m_dir->filePath("carpeta.p12");
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "fifo") {
        path = m_dir->filePath("tuberia.p12");
        // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the
        // test instead of returning the refusal.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "device") {
        // Reading this device never reaches an end, so it has to be refused by its type and not
        // after reading it.
        path = "/dev/zero";
    } else if (kind == "huge") {
        path = writeFile("grande.p12", QByteArray());
        // One byte over the cap is the smallest size that must be refused; resizing reaches it
        // without writing the contents.
        QVERIFY(QFile::resize(path, kMaxKeyStoreSize + 1));
    }

    KeyStoreSnapshot snapshot;
    const Status status = readKeyStore(path, snapshot);
    QVERIFY(!status.isOk());
    QCOMPARE(status.message(), expectedError);
    QVERIFY(snapshot.contents.isEmpty());
}

void TestKeyStoreFile::readsThroughSymbolicLink()
{
    const QString target = writeFile("real.p12", "contenido");
    const QString link = m_dir->filePath("enlace.p12");
    QVERIFY(QFile::link(target, link));

    KeyStoreSnapshot snapshot;
    const Status status = readKeyStore(link, snapshot);
    QVERIFY2(status.isOk(), qPrintable(status.message()));
    QCOMPARE(snapshot.contents, QByteArray("contenido"));
    // The canonical form also resolves links in the temporary folder's own path, so the comparison
    // holds even where that folder is reached through one.
    QCOMPARE(snapshot.targetPath, QFileInfo(target).canonicalFilePath());
}

void TestKeyStoreFile::replacesAtomicallyKeepingMode()
{
    const QString path = writeFile("clave.p12", "antes");
    // This is mode 0640. The group bit matters: a new file left with the usual private mode 0600
    // would fail the comparison below.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);

    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(path, snapshot).isOk());
    const Status replaced = replaceKeyStore(snapshot, "después");
    QVERIFY2(replaced.isOk(), qPrintable(replaced.message()));

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("después"));
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    QCOMPARE(after.st_uid, before.st_uid);
    QVERIFY(after.st_ino != before.st_ino); // a new file renamed into place, not a rewrite in place
    QCOMPARE(directoryEntries(), QStringList{"clave.p12"});
}

void TestKeyStoreFile::replacesTargetOfSymbolicLink()
{
    QVERIFY(QDir(m_dir->path()).mkdir("almacen"));
    // The target lies in another folder than the link, so the test can tell which of the two
    // places was replaced.
    const QString target = writeFile("almacen/real.p12", "antes");
    const QString link = m_dir->filePath("enlace.p12");
    QVERIFY(QFile::link(target, link));

    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(link, snapshot).isOk());
    const Status replaced = replaceKeyStore(snapshot, "después");
    QVERIFY2(replaced.isOk(), qPrintable(replaced.message()));

    // Renaming the new file onto the link's own path would have turned the link into a regular
    // file and left the target with the old contents.
    QVERIFY(QFileInfo(link).isSymLink());
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("después"));
    QCOMPARE(QDir(m_dir->filePath("almacen")).entryList(QDir::Files | QDir::Hidden), QStringList{"real.p12"});
}

void TestKeyStoreFile::refusesWhenFileChangedMeanwhile_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("contents rewritten") << "rewrite";
    // Bytes and size are the same here, so a check of the contents alone would let this row
    // through.
    QTest::newRow("replaced by an equal copy") << "replace";
    QTest::newRow("removed") << "remove";
}

void TestKeyStoreFile::refusesWhenFileChangedMeanwhile()
{
    QFETCH(QString, change);
    const QString path = writeFile("clave.p12", "original");

    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(path, snapshot).isOk());

    QByteArray expected;
    if (change == "rewrite") {
        // The size changes too, from 8 bytes to 13 in UTF-8, so this row does not depend on how
        // fine the file's timestamps are.
        expected = "otra versión";
        QVERIFY(!writeFile("clave.p12", expected).isEmpty());
    } else if (change == "replace") {
        expected = "original";
        const QString copy = writeFile("copia", expected);
        // `QFile::rename` refuses to overwrite an existing file. The system call replaces it in
        // one step, giving the path a different inode with the same bytes.
        QCOMPARE(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()), 0);
    } else {
        QVERIFY(QFile::remove(path));
    }

    const Status replaced = replaceKeyStore(snapshot, "nuevo");
    QVERIFY(!replaced.isOk());
    QCOMPARE(replaced.message(), QStringLiteral("Otro programa cambió el archivo a la vez; pruebe qué contraseña lo abre."));
    // A removed file must stay removed: the replacement may not bring it back under the new
    // password.
    if (change == "remove") {
        QVERIFY(directoryEntries().isEmpty());
        return;
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // What the other program left must survive the refused replacement.
    QCOMPARE(file.readAll(), expected);
}

void TestKeyStoreFile::refusesReadOnlyOrLinkedFile_data()
{
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("expectedError");

    const QString readOnly = QStringLiteral("No se ha modificado el archivo: quite «Solo lectura» en sus Propiedades.");
    const QString linked = QStringLiteral("No se ha cambiado: el archivo tiene otros nombres (enlaces); cambie una copia.");
    // Root may write these too: the mode decides, the same for every user.
    QTest::newRow("owner may only read") << 0400u << "" << readOnly;
    // The three read-only rows all lack the owner's write bit, 0200; the hard link rows have it,
    // so only the link can cause their refusal.
    QTest::newRow("everyone may only read") << 0444u << "" << readOnly;
    QTest::newRow("read-only, group may read and execute") << 0550u << "" << readOnly;
    QTest::newRow("second hard link") << 0600u << "before" << linked;
    QTest::newRow("hard link made after the read") << 0600u << "after" << linked;
    QTest::newRow("hard link in another folder") << 0644u << "elsewhere" << linked;
}

void TestKeyStoreFile::refusesReadOnlyOrLinkedFile()
{
    QFETCH(uint, mode);
    QFETCH(QString, link);
    QFETCH(QString, expectedError);
    const QString path = writeFile("clave.p12", "original");
    // The mode is set after writing, because an ordinary user could not write the contents into a
    // file already read-only.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
    // Made in every row, even those that put nothing in it, which is why "otra" is in both
    // expected lists.
    QVERIFY(QDir(m_dir->path()).mkdir("otra"));
    const QString second = m_dir->filePath(link == "elsewhere" ? "otra/copia.p12" : "copia.p12");
    auto addLink = [&] { return ::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()); };
    if (link == "before" || link == "elsewhere")
        QCOMPARE(addLink(), 0);

    KeyStoreSnapshot snapshot;
    // Reading succeeds in every row, even with a second link already there: only the replacement
    // is refused.
    const Status read = readKeyStore(path, snapshot);
    QVERIFY2(read.isOk(), qPrintable(read.message()));
    // The snapshot was taken while the file had a single name, so the refusal depends on counting
    // the links again at replacement.
    if (link == "after")
        QCOMPARE(addLink(), 0);
    const Status replaced = replaceKeyStore(snapshot, "nuevo");
    QVERIFY(!replaced.isOk());
    QCOMPARE(replaced.message(), expectedError);

    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
    QCOMPARE(uint(after.st_mode & 07777), mode);
    // The same inode as at the read shows that the file was never swapped, not even for an
    // identical copy.
    QCOMPARE(after.st_ino, snapshot.inode);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("original"));
    // "before" and "after" put the copy beside the original; "elsewhere" puts it inside "otra",
    // where this listing does not show it.
    const QStringList expectedEntries = !link.isEmpty() && link != "elsewhere"
        ? QStringList{"clave.p12", "copia.p12", "otra"}
        : QStringList{"clave.p12", "otra"};
    QCOMPARE(directoryEntries(), expectedEntries);
}

// Root may write any directory, so as root the case runs again as nobody, in
// a copy of this program: the build folder may be closed to others.
void TestKeyStoreFile::runAsUnprivilegedUser(const char *function)
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("setpriv"));
    const uid_t nobody = 65534;
    QTemporaryDir top;
    QVERIFY(top.isValid());
    // `QTemporaryDir` creates its folder for the owner alone, so the other user could not reach
    // the program inside without this.
    QCOMPARE(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
    const QString copy = top.filePath(QStringLiteral("tst_keystorefile"));
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QCOMPARE(::chmod(QFile::encodeName(copy).constData(), 0755), 0);

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Clearing the groups drops root's supplementary ones, which could still grant access. The
    // function name passed last makes Qt Test run that one test, and since the child is not root
    // it takes the ordinary path instead of starting another child.
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(nobody), QStringLiteral("--regid=%1").arg(nobody),
                 QStringLiteral("--clear-groups"), QStringLiteral("--"), copy, QString::fromLatin1(function)});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QVERIFY(child.waitForFinished(120000));
    const QString log = QString::fromLocal8Bit(child.readAll());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(log));
    // A skipped test also exits with 0, so the log must show that this one really passed.
    QVERIFY2(log.contains(QStringLiteral("PASS   : TestKeyStoreFile::%1()").arg(QLatin1String(function))),
             qPrintable(log));
}

void TestKeyStoreFile::reportsUnwritableDirectory()
{
    if (::geteuid() == 0) {
        runAsUnprivilegedUser(QTest::currentTestFunction());
        return;
    }
    // The file has to exist before the folder is closed, since nothing can be created there
    // afterwards.
    const QString path = writeFile("clave.p12", "original");
    // Mode 0500 still allows listing and reaching the file, but not creating or renaming entries.
    // The file itself stays writable, so the refusal can only come from the folder.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    KeyStoreSnapshot snapshot;
    QVERIFY(readKeyStore(path, snapshot).isOk());
    const Status replaced = replaceKeyStore(snapshot, "nuevo");
    // Restored before any check of the result: a failing check leaves the function at once, and a
    // folder still closed could not be emptied and deleted.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner));
    QVERIFY(!replaced.isOk());
    QCOMPARE(replaced.message(),
             QStringLiteral("No se ha modificado el archivo: no puede escribir en su carpeta; cópielo a otra."));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("original"));
}

// Needs no display, but still creates the `QCoreApplication` from which the program's own path is
// taken for the copy.
QTEST_GUILESS_MAIN(TestKeyStoreFile)
#include "tst_keystorefile.moc"
