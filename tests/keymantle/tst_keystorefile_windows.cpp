/*
 * Attempts password changes on real key store files through SslCrypto::changePassword and checks
 * what becomes of the file on Windows. Tests copy a fixture into a fresh temporary folder, set up
 * one obstacle or property with a Win32 call, a helper process or an open KeyStoreSnapshot, and
 * then try the change. A refusal must give an exact Spanish sentence and leave the bytes as they
 * were; after a success the new password must open the file. opensWith may rewrite the file it
 * probes, so byte comparisons have to come before it.
 */
#include <keymantle/private/keystorefile_p.h>
#include "keymantle/sslcrypto.h"
#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

const QString oldPassword = QStringLiteral("v3-certs");
const QString newPassword = QStringLiteral("Nueva-clave-2027!");

// Asks for a change from the password to itself, which succeeds only if the password is accepted
// and the file can be replaced. False therefore covers a locked or read-only file as well as a
// wrong password, and the sentence in error is dropped. A success may write new bytes, so compare
// contents before calling it.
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
    void keepsAttributesAndAccessList_data();
    void keepsAttributesAndAccessList();

private:
    QString copyVector(const QString &folder, const QString &vector);
    QScopedPointer<QTemporaryDir> m_dir;
};

// Qt Test calls this before each test function and again before each data row, so no row sees
// attributes, locks or files of the one before. Resetting the pointer deletes the previous
// QTemporaryDir, which removes its folder from disk.
void TestKeyStoreFileWindows::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

// Copies a fixture, under a name with spaces, into a subfolder of the temporary folder and returns
// the path of the copy. An empty string reports that the subfolder could not be made, and callers
// stop on it.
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
    // The key store must be alone in its folder, so a temporary or backup file left by the change
    // fails here. Hidden files are listed as well, because entryList leaves them out unless asked.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(path).fileName()});
}

void TestKeyStoreFileWindows::refusesReadOnlyAttribute()
{
    const QString path = copyVector(QStringLiteral("solo lectura"), QStringLiteral("openssl-v3-certs-RC2.p12"));
    QVERIFY(!path.isEmpty());
    const QString nativePath = QDir::toNativeSeparators(path);
    // The pointer refers to the buffer inside nativePath, so nativePath must stay alive and
    // unmodified while native is used. The cast fits because wchar_t has 16 bits on Windows.
    const auto native = reinterpret_cast<const wchar_t *>(nativePath.utf16());
    QVERIFY(::SetFileAttributesW(native, FILE_ATTRIBUTE_READONLY));
    const QByteArray before = testsupport::readFile(path);

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, QStringLiteral("No se ha modificado el archivo: quite «Solo lectura» en sus Propiedades."));
    QCOMPARE(testsupport::readFile(path), before);
    QVERIFY(::GetFileAttributesW(native) & FILE_ATTRIBUTE_READONLY);
    // Windows does not delete a file marked read-only, so the mark goes before the temporary
    // folder is removed.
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
    const QString heldOpen =
        QStringLiteral("No se ha modificado el archivo: otro programa lo tiene abierto; ciérrelo primero.");
    QTest::newRow("shared for reading") << QStringLiteral("read") << heldOpen;
    // Indexers and virus scanners share even deletion: still another program, not the folder.
    QTest::newRow("shared for reading, writing and deleting") << QStringLiteral("all") << heldOpen;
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
    // The change may start only once the helper has answered; without this wait it could run
    // before the other handle exists and succeed.
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("ready"));

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, message);
    // Closing its standard input is the signal the helper gets to end. Its exit is awaited before
    // the file is read again, because in the unshared row a read fails while the handle is open.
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
    // Held through a pointer so that the test can end this first change at a chosen point, with
    // reset, while path and error live on.
    auto first = std::make_unique<keymantle::KeyStoreSnapshot>();
    const keymantle::Status read = keymantle::readKeyStore(path, *first);
    QVERIFY2(read.isOk(), qPrintable(read.message()));
    QCOMPARE(testsupport::readFile(path), before);

    keymantle::SslCrypto crypto;
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, QStringLiteral("Otro programa está cambiando el archivo; espere a que termine."));
    QCOMPARE(testsupport::readFile(path), before);

    // Finishing the first change with the bytes it started from replaces the file but keeps
    // oldPassword valid for the change that follows.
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
    // A replacement puts a new file under one name. The second name would go on showing the old
    // bytes, still open to the old password, so the change is refused instead.
    QVERIFY(!crypto.changePassword(path, oldPassword, newPassword, error));
    QCOMPARE(error, QStringLiteral("No se ha cambiado: el archivo tiene otros nombres (enlaces); cambie una copia."));
    QCOMPARE(testsupport::readFile(path), before);
    QCOMPARE(testsupport::readFile(second), before);
}

namespace {

// Owner, protection and the entries given to this file itself, in SDDL.
QString explicitSecurityOf(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    // owner and dacl will point into descriptor, so they are not freed themselves and are not used
    // after descriptor is freed at the end.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (::GetNamedSecurityInfoW(reinterpret_cast<const wchar_t *>(native.utf16()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                nullptr, &descriptor)
        != ERROR_SUCCESS)
        return QStringLiteral("(unreadable)");
    QString text;
    LPWSTR ownerText = nullptr;
    if (owner && ::ConvertSidToStringSidW(owner, &ownerText)) {
        text = QStringLiteral("O:") + QString::fromWCharArray(ownerText);
        ::LocalFree(ownerText);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    text += (control & SE_DACL_PROTECTED) ? QStringLiteral(" protected") : QStringLiteral(" inheriting");
    // A null dacl skips the loop. Entries inherited from the folder are passed over, so the text
    // lists just what was set on the file.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(dacl, i, &entry) || (static_cast<ACE_HEADER *>(entry)->AceFlags & INHERITED_ACE))
            continue;
        // Allow and deny entries have the same layout: header, mask, then the SID beginning at
        // SidStart. The type goes into the text and tells them apart.
        const auto allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
        LPWSTR sid = nullptr;
        if (::ConvertSidToStringSidW(PSID(&allowed->SidStart), &sid)) {
            // An allow entry (type 0) with mask 0x120089 for the Users group adds
            // 0:120089:S-1-5-32-545.
            text += QStringLiteral(" %1:%2:%3")
                        .arg(allowed->Header.AceType)
                        .arg(allowed->Mask, 0, 16)
                        .arg(QString::fromWCharArray(sid));
            ::LocalFree(sid);
        }
    }
    ::LocalFree(descriptor);
    return text;
}

// Gives the Users group (S-1-5-32-545) read access on the file itself, as an
// explicit entry no folder or file mode would give it.
bool grantUsersRead(const QString &path, bool protect)
{
    const QString native = QDir::toNativeSeparators(path);
    PSID users = nullptr;
    if (!::ConvertStringSidToSidW(L"S-1-5-32-545", &users))
        return false;
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = GENERIC_READ;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_ALIAS;
    access.Trustee.ptstrName = static_cast<LPWSTR>(users);
    PACL acl = nullptr;
    // No earlier ACL is passed in, so the new one holds this single entry and replaces the entries
    // the file had of its own.
    const bool made = ::SetEntriesInAclW(1, &access, nullptr, &acl) == ERROR_SUCCESS;
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
        | (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    // Nothing is set unless the ACL was built: a null DACL would give everyone full access rather
    // than report the failure.
    const bool set = made
        && ::SetNamedSecurityInfoW(const_cast<wchar_t *>(reinterpret_cast<const wchar_t *>(native.utf16())),
                                   SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr)
            == ERROR_SUCCESS;
    ::LocalFree(acl);
    ::LocalFree(users);
    return set;
}

} // namespace

void TestKeyStoreFileWindows::keepsAttributesAndAccessList_data()
{
    // The word picks the branch in the test: two rows set attributes, two set an ACL, and the
    // latter end in acl, which the skip check relies on.
    QTest::addColumn<QString>("setup");
    QTest::newRow("hidden") << QStringLiteral("hidden");
    QTest::newRow("hidden, system and not indexed") << QStringLiteral("system");
    QTest::newRow("an entry of its own in its ACL") << QStringLiteral("acl");
    QTest::newRow("an ACL protected from the folder's") << QStringLiteral("protected acl");
}

// The new file is a new file: what Windows would give it from its folder is
// not what the original had, and the change must carry it over.
void TestKeyStoreFileWindows::keepsAttributesAndAccessList()
{
    QFETCH(QString, setup);
    const QString path = copyVector(QStringLiteral("atributos"), QStringLiteral("openssl-v3-certs-TDES.p12"));
    QVERIFY(!path.isEmpty());
    const QString nativePath = QDir::toNativeSeparators(path);
    const auto native = reinterpret_cast<const wchar_t *>(nativePath.utf16());
    if (setup == "hidden")
        QVERIFY(::SetFileAttributesW(native, FILE_ATTRIBUTE_HIDDEN));
    else if (setup == "system")
        QVERIFY(::SetFileAttributesW(native, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM
                                                 | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    else
        QVERIFY(grantUsersRead(path, setup == "protected acl"));
    // Wine answers every file with an ACL made from its Unix mode.
    const QString given = explicitSecurityOf(path);
    // An ACL row runs only if the file took the grant: the Users SID must be there and the
    // protection must match the row. For acl, a text without protected gives false != false, so
    // the test goes on; a protected one skips it.
    if (setup.endsWith(QLatin1String("acl"))
        && (!given.contains(QLatin1String("S-1-5-32-545"))
            || given.contains(QLatin1String(" protected")) != (setup == "protected acl")))
        QSKIP(qPrintable(QStringLiteral("files keep no ACL of their own here: %1").arg(given)));
    // Other bits are masked out, as a change may rightly alter them; the archive bit is one that
    // Windows sets on writing.
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD attributesBefore = ::GetFileAttributesW(native) & kept;
    const QString securityBefore = explicitSecurityOf(path);

    QString error;
    keymantle::SslCrypto crypto;
    QVERIFY2(crypto.changePassword(path, oldPassword, newPassword, error), qPrintable(error));
    QCOMPARE(::GetFileAttributesW(native) & kept, attributesBefore);
    QCOMPARE(explicitSecurityOf(path), securityBefore);
    QVERIFY(opensWith(path, newPassword));
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{QFileInfo(path).fileName()});
    QVERIFY(::SetFileAttributesW(native, FILE_ATTRIBUTE_NORMAL));
}

QTEST_GUILESS_MAIN(TestKeyStoreFileWindows)
#include "tst_keystorefile_windows.moc"
