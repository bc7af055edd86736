/*
 * Runs changePassword() on pipes, a folder, a socket, devices and sparse files, and expects a
 * refusal each time. A data row names a kind, which prepare() turns into a path in a folder that
 * init() makes anew for the row. The test then compares the error text, the growth of peak memory,
 * and the path and its folder before and after. cleanup() closes the descriptor that some kinds
 * need open during the call.
 */
#include "hostile_support.h"
#include "keymantle/sslcrypto.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace hostile;

// Paths that are not a .p12 one can read whole: each must be refused at once
// (this test's function timeout turns a hang into a failure), without reading
// or allocating what the path claims to hold, and left as it was.
class TestSpecialFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refusedPromptlyAndLeftAlone_data();
    void refusedPromptlyAndLeftAlone();

private:
    QString prepare(const QString &kind);

    QScopedPointer<QTemporaryDir> m_dir;
    // Holds the pipe's writer or the bound socket open until cleanup(); -1 means there is none.
    int m_heldFd = -1;
};

namespace {

// Both texts are compared letter by letter with the library's message, so a change of wording
// there has to be made here too.
const QString notRegular =
    QStringLiteral("La ruta elegida es una carpeta o un dispositivo; elija un archivo P12.");
const QString tooLarge = QStringLiteral("El archivo es demasiado grande para ser un P12; elija el correcto.");
constexpr qint64 mebibyte = 1024 * 1024;

struct PathState
{
    mode_t type = 0;
    qint64 size = -1;
    bool operator==(const PathState &other) const { return type == other.type && size == other.size; }
};

// lstat() does not follow links, so a link replaced by a plain file shows as a change of type.
// Size counts for regular files only and is 0 for the rest; a path that cannot be read gives -1,
// which differs from an empty file.
PathState stateOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return PathState();
    return PathState{mode_t(st.st_mode & S_IFMT), S_ISREG(st.st_mode) ? qint64(st.st_size) : 0};
}

} // namespace

void TestSpecialFiles::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestSpecialFiles::cleanup()
{
    if (m_heldFd >= 0)
        ::close(m_heldFd);
    m_heldFd = -1;
}

// Returns the path to try, or an empty string when the file could not be made, which the test
// reports as a failure of its own.
QString TestSpecialFiles::prepare(const QString &kind)
{
    const QString path = m_dir->filePath(QStringLiteral("clave.p12"));
    const QByteArray native = QFile::encodeName(path);
    if (kind == "fifo" || kind == "fifo held open" || kind == "link to fifo") {
        const QString fifo = kind == "link to fifo" ? m_dir->filePath("tuberia") : path;
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
            return QString();
        // A writer that never writes: a blocking read would wait for ever.
        if (kind == "fifo held open")
            m_heldFd = ::open(native.constData(), O_RDWR | O_NONBLOCK);
        if (kind == "link to fifo" && !QFile::link(fifo, path))
            return QString();
    } else if (kind == "directory") {
        if (!QDir().mkpath(path))
            return QString();
    } else if (kind == "socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // sun_path is a fixed array that must also hold the terminating zero: with 108 bytes, a
        // path of 107 fits and one of 108 does not.
        if (native.size() >= int(sizeof address.sun_path))
            return QString();
        qstrcpy(address.sun_path, native.constData());
        const bool bound = ::bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        // Stored before the result is looked at, so that cleanup() closes the socket even when
        // bind() failed.
        m_heldFd = fd;
        if (!bound)
            return QString();
    } else if (kind.startsWith("/dev/")) {
        return kind;
    } else if (kind == "sparse 1 GiB" || kind == "sparse at the size cap") {
        if (!writeFile(path, QByteArray()))
            return QString();
        // Growing an empty file writes no data, so it claims 1024 MiB, or 64 MiB at the cap, and
        // takes up hardly any disk.
        if (!QFile::resize(path, kind == "sparse 1 GiB" ? 1024 * mebibyte : 64 * mebibyte))
            return QString();
    }
    return path;
}

void TestSpecialFiles::refusedPromptlyAndLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<qint64>("allowedGrowth");

    QTest::newRow("fifo without writer") << "fifo" << notRegular << 16 * mebibyte;
    QTest::newRow("fifo held open by a silent writer") << "fifo held open" << notRegular << 16 * mebibyte;
    QTest::newRow("symbolic link to a fifo") << "link to fifo" << notRegular << 16 * mebibyte;
    QTest::newRow("directory") << "directory" << notRegular << 16 * mebibyte;
    QTest::newRow("unix socket") << "socket" << notRegular << 16 * mebibyte;
    QTest::newRow("/dev/zero") << "/dev/zero" << notRegular << 16 * mebibyte;
    QTest::newRow("/dev/null") << "/dev/null" << notRegular << 16 * mebibyte;
    QTest::newRow("/dev/urandom") << "/dev/urandom" << notRegular << 16 * mebibyte;
    QTest::newRow("sparse file of 1 GiB") << "sparse 1 GiB" << tooLarge << 16 * mebibyte;
    // Read whole, as the cap allows; kept last since peak memory only grows.
    QTest::newRow("64 MiB of zeros, right at the cap") << "sparse at the size cap" << QString() << 512 * mebibyte;
}

void TestSpecialFiles::refusedPromptlyAndLeftAlone()
{
    QFETCH(QString, kind);
    QFETCH(QString, expectedError);
    QFETCH(qint64, allowedGrowth);

    const QString path = prepare(kind);
    QVERIFY2(!path.isEmpty(), "could not make the special file");
    const PathState before = stateOf(path);
    const QStringList entriesBefore = entriesOf(m_dir->path());

    // Peak memory is used because a buffer filled and freed during the call still shows in it.
    const qint64 peakBefore = peakResidentBytes();
    keymantle::SslCrypto crypto;
    QString error;
    QVERIFY(!crypto.changePassword(path, currentPassword(), newPassword(), error));
    const qint64 growth = peakResidentBytes() - peakBefore;

    // No expected text marks the file at the cap: its type and size are allowed, so the refusal
    // must give another reason.
    if (expectedError.isEmpty()) {
        QVERIFY(!error.isEmpty());
        QVERIFY2(error != notRegular && error != tooLarge, qPrintable(error));
    } else {
        QCOMPARE(error, expectedError);
    }
    QVERIFY2(secretLeakIn(error).isEmpty(), qPrintable(secretLeakIn(error)));
    QVERIFY2(growth <= allowedGrowth, qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(growth / mebibyte)));
    QVERIFY(stateOf(path) == before);
    QCOMPARE(entriesOf(m_dir->path()), entriesBefore);
}

QTEST_GUILESS_MAIN(TestSpecialFiles)
#include "tst_specialfiles.moc"
