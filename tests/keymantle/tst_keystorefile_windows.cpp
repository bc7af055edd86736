#include "keystorefile_p.h"
#include "keymantle/sslcrypto.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <windows.h>

namespace {

const QString oldPassword = QStringLiteral("v3-certs");
const QString newPassword = QStringLiteral("Nueva-clave-2027!");

bool opensWith(const QString &path, const QString &password)
{
    // A change back proves the password opens the file; keep the new one after.
    QString error;
    keymantle::SslCrypto crypto;
    return crypto.changePassword(path, password, password, error);
}

} // namespace

// What only Windows does to a file being replaced: attributes, share modes of
// other programs' handles, and paths in UTF-16.
class TestKeyStoreFileWindows : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void changesFileInFolderWithAccents();
    void refusesReadOnlyAttribute();
    void refusesFileAnotherProgramHolds_data();
    void refusesFileAnotherProgramHolds();
    void refusesWhileAnotherChangeHoldsTheFile();
    void refusesFileWithSecondHardLink();

private:
    QString copyVector(const QString &folder, const QString &vector);
    QScopedPointer<QTemporaryDir> m_dir;
};

void TestKeyStoreFileWindows::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

QString TestKeyStoreFileWindows::copyVector(const QString &folder, const QString &vector)
{
    const QString directory = m_dir->filePath(folder);
    if (!QDir().mkpath(directory))
        return QString();
    return testsupport::copyFixture(QStringLiteral("vectors/") + vector,
                                    QDir(directory).filePath(QStringLiteral("certificado de firma.p12")));
}

void TestKeyStoreFileWindows::changesFileInFolderWithAccents()
{
    const QString path = copyVector(QStringLiteral("Señor Muñoz/Certificados de la compañía (año 2027)"),
                                    QStringLiteral("openssl-v3-certs-TDES.p12"));
    QVERIFY(!path.isEmpty());
    const QByteArray before = testsupport::readFile(path);

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, QStringLiteral("otra-clave"), newPassword, error));
    QCOMPARE(error, QStringLiteral("La contraseña actual no es correcta."));
    QCOMPARE(testsupport::readFile(path), before);

    QVERIFY2(crypto.changePassword(path, oldPassword, newPassword, error), qPrintable(error));
    QVERIFY(opensWith(path, newPassword));
    QVERIFY(!opensWith(path, oldPassword));
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(path).fileName()});
}

void TestKeyStoreFileWindows::refusesReadOnlyAttribute()
{
    const QString path = copyVector(QStringLiteral("solo lectura"), QStringLiteral("openssl-v3-certs-RC2.p12"));
    QVERIFY(!path.isEmpty());
    const QString nativePath = QDir::toNativeSeparators(path);
    const auto native = reinterpret_cast<const wchar_t *>(nativePath.utf16());
    QVERIFY(::SetFileAttributesW(native, FILE_ATTRIBUTE_READONLY));
    const QByteArray before = testsupport::readFile(path);

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, QStringLiteral("No se ha modificado el archivo: quite «Solo lectura» en sus Propiedades."));
    QCOMPARE(testsupport::readFile(path), before);
    QVERIFY(::GetFileAttributesW(native) & FILE_ATTRIBUTE_READONLY);
    QVERIFY(::SetFileAttributesW(native, FILE_ATTRIBUTE_NORMAL));
}

void TestKeyStoreFileWindows::refusesFileAnotherProgramHolds_data()
{
    QTest::addColumn<QString>("share");
    QTest::addColumn<QString>("message");
    // Without sharing the file cannot even be read; shared for reading, it is
    // read and the new file is written, but the old one cannot be replaced.
    QTest::newRow("not shared") << QStringLiteral("none")
                                << QStringLiteral("No se puede leer el archivo: otro programa lo tiene "
                                                  "abierto; ciérrelo primero.");
    QTest::newRow("shared for reading")
        << QStringLiteral("read")
        << QStringLiteral("No se ha modificado el archivo: otro programa lo tiene abierto; ciérrelo "
                          "primero.");
}

void TestKeyStoreFileWindows::refusesFileAnotherProgramHolds()
{
    QFETCH(QString, share);
    QFETCH(QString, message);
    const QString path = copyVector(QStringLiteral("abierto"), QStringLiteral("openssl-v3-certs-TDES.p12"));
    QVERIFY(!path.isEmpty());
    const QByteArray before = testsupport::readFile(path);

    QProcess holder;
    holder.start(QStringLiteral(HOLDFILE_EXECUTABLE), {QDir::toNativeSeparators(path), share});
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("ready"));

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, message);
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(30000));
    QCOMPARE(holder.exitCode(), 0);

    QCOMPARE(testsupport::readFile(path), before);
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(path).fileName()});
    QVERIFY(opensWith(path, oldPassword));
}

// The change lock is taken per handle: a second change, from this process or
// another, is refused until the first one ends, and plain readers go through.
void TestKeyStoreFileWindows::refusesWhileAnotherChangeHoldsTheFile()
{
    const QString path = copyVector(QStringLiteral("ocupado"), QStringLiteral("openssl-v3-certs-TDES.p12"));
    QVERIFY(!path.isEmpty());
    const QByteArray before = testsupport::readFile(path);

    QString error;
    auto first = std::make_unique<keymantle::KeyStoreSnapshot>();
    const keymantle::Status read = keymantle::readKeyStore(path, *first);
    QVERIFY2(read.isOk(), qPrintable(read.message()));
    QCOMPARE(testsupport::readFile(path), before);

    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, QStringLiteral("Otro programa está cambiando el archivo; espere a que termine."));
    QCOMPARE(testsupport::readFile(path), before);

    const keymantle::Status replaced = keymantle::replaceKeyStore(*first, before);
    QVERIFY2(replaced.isOk(), qPrintable(replaced.message()));
    first.reset();
    QVERIFY2(crypto.changePassword(path, oldPassword, newPassword, error), qPrintable(error));
    QVERIFY(opensWith(path, newPassword));
}

void TestKeyStoreFileWindows::refusesFileWithSecondHardLink()
{
    const QString path = copyVector(QStringLiteral("enlazado"), QStringLiteral("openssl-v3-certs-TDES.p12"));
    QVERIFY(!path.isEmpty());
    const QString second = m_dir->filePath(QStringLiteral("otro nombre.p12"));
    const QString nativePath = QDir::toNativeSeparators(path);
    const QString nativeSecond = QDir::toNativeSeparators(second);
    QVERIFY(::CreateHardLinkW(reinterpret_cast<const wchar_t *>(nativeSecond.utf16()),
                              reinterpret_cast<const wchar_t *>(nativePath.utf16()), nullptr));
    const QByteArray before = testsupport::readFile(path);

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, QStringLiteral("No se ha cambiado: el archivo tiene otros nombres (enlaces); cambie una copia."));
    QCOMPARE(testsupport::readFile(path), before);
    QCOMPARE(testsupport::readFile(second), before);
}

QTEST_GUILESS_MAIN(TestKeyStoreFileWindows)
#include "tst_keystorefile_windows.moc"
