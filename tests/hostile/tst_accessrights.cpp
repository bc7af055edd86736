/*
 * Checks that a password change either keeps a file's access rights exactly or is refused with its
 * bytes untouched. One PKCS#12 fixture is made up front and written afresh for each data row,
 * whose setup string picks the ownership, ACL, attribute, capability or flags to put on it. A
 * snapshot of those rights is taken after the setup and again after the change, and the two must
 * match whichever way the change went. Rows about an unprivileged user run the driver in a child
 * through setpriv; the others call SslCrypto in this process. Rights that cannot be set up on this
 * machine skip the row.
 */
#include "hostile_support.h"
#include "support/p12inspector.h"
#include "keymantle/sslcrypto.h"
#include "support/tools.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace hostile;

// Who may open the key is part of the file: a change must leave its owner,
// group, mode with its set-ID bits, access control list, capabilities,
// extended attributes and chattr flags as they were, or refuse before
// writing anything.
class TestAccessRights : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keptOrRefused_data();
    void keptOrRefused();

private:
    Fixture m_fixture;
};

namespace {

const uid_t nobody = 65534;
const gid_t nogroup = 65534;
const gid_t otherGroup = 1; // a group nobody is not in, unless given it
const char *const accessAcl = "system.posix_acl_access";
const char *const defaultAcl = "system.posix_acl_default";

// A POSIX ACL in the kernel's extended-attribute form: version 2, then
// (tag, permissions, id) entries sorted by tag and id.
struct AclEntry
{
    quint16 tag;
    quint16 permissions;
    quint32 id;
};
QByteArray aclAttribute(const QList<AclEntry> &entries)
{
    QByteArray bytes;
    // Writes the low byte first whatever the host's byte order: the version 2 in four bytes
    // becomes 02 00 00 00.
    auto little = [&bytes](quint32 value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += char((value >> (8 * i)) & 0xff);
    };
    // The header takes 4 bytes and each entry 8, so the five entries of nobodyMayRead() make 4 + 5
    // * 8 = 44 bytes.
    little(2, 4);
    for (const AclEntry &entry : entries) {
        little(entry.tag, 2);
        little(entry.permissions, 2);
        little(entry.id, 4);
    }
    return bytes;
}
// Goes with the tags that name nobody in particular; only a namedUser entry carries a real id
// here.
constexpr quint32 noId = 0xffffffffu;
enum : quint16 { userObject = 0x01, namedUser = 0x02, groupObject = 0x04, mask = 0x10, other = 0x20 };

// user::rw-, user:nobody:r--, group::---, mask::r--, other::---
QByteArray nobodyMayRead()
{
    // With an ACL like this, the group digit of the mode shows the mask, not the group's own
    // entry. The file therefore reads as 0640 although its group has no access, and a change that
    // restored the mode but lost the ACL would let the group in.
    return aclAttribute({{userObject, 6, noId}, {namedUser, 4, nobody}, {groupObject, 0, noId}, {mask, 4, noId},
                         {other, 0, noId}});
}

QByteArray attributeOf(const QString &path, const char *name)
{
    // A missing attribute gives an empty array, and so does a value over 4,096 bytes. Those set
    // here are far smaller: 44 bytes of ACL, 20 of capability and 8 of user attribute.
    char value[4096];
    const ssize_t size = ::getxattr(QFile::encodeName(path).constData(), name, value, sizeof value);
    return size < 0 ? QByteArray() : QByteArray(value, int(size));
}

bool setAttribute(const QString &path, const char *name, const QByteArray &value)
{
    // Flags of 0 create the attribute or replace it. Callers turn a failure into a skip and quote
    // errno there.
    return ::setxattr(QFile::encodeName(path).constData(), name, value.constData(), size_t(value.size()), 0) == 0;
}

struct Access
{
    // These fields are filled by position in accessOf(), so their order matters. A new one also
    // has to join operator== to be checked and describe() to be seen in a failure.
    uint uid = 0;
    uint gid = 0;
    uint mode = 0;
    QByteArray acl;
    QByteArray userAttribute;
    QByteArray capability;
    int flags = 0;
    bool operator==(const Access &o) const
    {
        return uid == o.uid && gid == o.gid && mode == o.mode && acl == o.acl && userAttribute == o.userAttribute
            && capability == o.capability && flags == o.flags;
    }
};

const char *const capabilityAttribute = "security.capability";

// The file's chattr flags, or -1 when the file system has none.
int flagsOf(const QString &path)
{
    // A read-only descriptor is enough to read the flags, and in addFlags() to set them, which
    // depends on owning the file rather than on write access.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    return read ? flags : -1;
}

bool addFlags(const QString &path, int added)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    int flags = 0;
    // Setting replaces the whole set, so the present flags are read first and the new ones added;
    // flags the file system keeps for itself would otherwise be dropped from the request.
    const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0
        && (flags |= added, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    return set;
}

// A version-2 file capability (linux/capability.h) granting CAP_NET_BIND_SERVICE.
QByteArray bindServiceCapability()
{
    QByteArray bytes;
    // Five little-endian words, 20 bytes: the revision with its effective bit, then the permitted
    // and inheritable sets, low halves before high ones. The capability is number 10, hence bit 10
    // of the low permitted word.
    for (const quint32 word : {0x02000001u, 1u << 10, 0u, 0u, 0u})
        for (int i = 0; i < 4; ++i)
            bytes += char((word >> (8 * i)) & 0xff);
    return bytes;
}

Access accessOf(const QString &path)
{
    struct stat st = {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the set-ID and sticky bits, so a regular file set to
    // 06640 is recorded as 06640.
    return Access{st.st_uid, st.st_gid, uint(st.st_mode & 07777), attributeOf(path, accessAcl),
                  attributeOf(path, "user.origen"), attributeOf(path, capabilityAttribute), flagsOf(path)};
}

QByteArray describe(const Access &a)
{
    // The mode is printed as four octal digits, such as 0640, and the ACL and capability in
    // hexadecimal because they are binary.
    return QStringLiteral("%1:%2 %3 acl=%4 user.origen=%5 capability=%6 flags=%7")
        .arg(a.uid)
        .arg(a.gid)
        .arg(a.mode, 4, 8, QLatin1Char('0'))
        .arg(QString::fromLatin1(a.acl.toHex()), QString::fromLatin1(a.userAttribute),
             QString::fromLatin1(a.capability.toHex()))
        .arg(a.flags, 0, 16)
        .toUtf8();
}

bool setOwner(const QString &path, uid_t owner, gid_t group, mode_t mode)
{
    const QByteArray native = QFile::encodeName(path);
    // Ownership goes first because chown clears the set-user-ID bit: in the other order a file
    // meant to be 06640 would lose it.
    return ::chown(native.constData(), owner, group) == 0 && ::chmod(native.constData(), mode) == 0;
}

} // namespace

void TestAccessRights::initTestCase() { m_fixture = makeFixture(currentPassword()); }

void TestAccessRights::keptOrRefused_data()
{
    QTest::addColumn<QString>("setup");
    // False means the change must be refused with the permissions message and the file left byte
    // for byte as it was.
    QTest::addColumn<bool>("changes");

    QTest::newRow("ACL naming another user, and a user attribute") << "acl" << true;
    // A file created in such a folder inherits the default ACL, so a replacement would gain an
    // entry for nobody that the original never had.
    QTest::newRow("folder whose default ACL the file lacks") << "default acl" << true;
    QTest::newRow("group kept by an owner who belongs to it") << "member" << true;
    QTest::newRow("group the owner does not belong to") << "not member" << false;
    // Being able to write the contents is not enough: an unprivileged user cannot give a
    // replacement file back to its owner, root.
    QTest::newRow("another user's file, writable through its group") << "other owner" << false;
    // A write clears these bits for a user, and the capability for anyone.
    QTest::newRow("set-user-ID and set-group-ID bits of the user's own file") << "set-id" << true;
    QTest::newRow("file capability") << "capability" << true;
    // Only root may give a file a capability: its unprivileged owner cannot keep it.
    QTest::newRow("file capability, the change run by its owner") << "capability as owner" << false;
    QTest::newRow("chattr +d +A +S +s +u") << "flags" << true;
}

void TestAccessRights::keptOrRefused()
{
    QFETCH(QString, setup);
    QFETCH(bool, changes);
    // These rows depend on the limits of an ordinary user, which root would not meet. The plain
    // capability row needs root only for its setup and then runs the change in this process.
    const bool asNobody = setup == "member" || setup == "not member" || setup == "other owner" || setup == "set-id"
        || setup == "capability as owner";
    if ((asNobody || setup.startsWith(QLatin1String("capability"))) && ::geteuid() != 0)
        QSKIP("setting another user's ownership or a capability needs root");
    if (asNobody)
        ORVEK_SKIP_WITHOUT(QStringLiteral("setpriv"));

    QTemporaryDir top;
    QVERIFY(top.isValid());
    // A temporary folder is closed to other users by default; 0755 lets nobody pass through it to
    // the file and the driver.
    QVERIFY(setOwner(top.path(), ::geteuid(), ::getegid(), 0755));
    const QString folder = top.filePath("carpeta");
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/clave.p12");
    QVERIFY(writeFile(path, m_fixture.p12));

    if (setup == "acl") {
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        if (!setAttribute(path, accessAcl, nobodyMayRead()) || !setAttribute(path, "user.origen", "AC ORVEK"))
            QSKIP(qPrintable(QStringLiteral("no ACLs or user attributes here: %1").arg(qt_error_string(errno))));
    } else if (setup == "default acl") {
        // Set once the file exists, so the file itself does not inherit it.
        if (!setAttribute(folder, defaultAcl, nobodyMayRead()))
            QSKIP(qPrintable(QStringLiteral("no ACLs here: %1").arg(qt_error_string(errno))));
    } else if (setup == "member" || setup == "not member") {
        // The file and its folder belong to nobody in both rows. They differ only in whether the
        // child is given group 1, the file's group, as a supplementary group.
        QVERIFY(setOwner(path, nobody, otherGroup, 0640));
        QVERIFY(setOwner(folder, nobody, nogroup, 0755));
    } else if (setup == "other owner") {
        QVERIFY(setOwner(path, 0, nogroup, 0660));
        QVERIFY(setOwner(folder, nobody, nogroup, 0755));
    } else if (setup == "set-id") {
        QVERIFY(setOwner(path, nobody, nogroup, 06640));
        QVERIFY(setOwner(folder, nobody, nogroup, 0755));
    } else if (setup.startsWith(QLatin1String("capability"))) {
        if (setup == "capability as owner") {
            QVERIFY(setOwner(path, nobody, nogroup, 0640));
            QVERIFY(setOwner(folder, nobody, nogroup, 0755));
        }
        // Comes after any setOwner() call, since changing a file's owner removes its capability.
        if (!setAttribute(path, capabilityAttribute, bindServiceCapability()))
            QSKIP(qPrintable(QStringLiteral("no file capabilities here: %1").arg(qt_error_string(errno))));
    } else if (setup == "flags") {
        if (!addFlags(path, FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL))
            QSKIP(qPrintable(QStringLiteral("no such chattr flags here: %1").arg(qt_error_string(errno))));
    }
    // Read back from the file rather than taken from the setup, so the comparison starts from what
    // the file system really stored.
    const Access before = accessOf(path);

    QString error;
    bool changed = false;
    if (asNobody) {
        // For the member row the prefix is setpriv --reuid=65534 --regid=65534 --groups=1 --, with
        // the driver's own command after it. The other rows clear the supplementary groups, so
        // none of root's carry over.
        QStringList asUser{"setpriv", QStringLiteral("--reuid=%1").arg(nobody), QStringLiteral("--regid=%1").arg(nogroup)};
        asUser << (setup == "member" ? QStringLiteral("--groups=%1").arg(otherGroup) : QStringLiteral("--clear-groups"))
               << "--";
        // The build folder may be closed to others: the driver runs from a copy.
        const QString driver = top.filePath("driver");
        QVERIFY(QFile::copy(driverPath(), driver));
        QVERIFY(setOwner(driver, ::geteuid(), ::getegid(), 0755));
        const DriverRun run = runDriver({path, currentPassword(), newPassword()}, asUser, driver);
        QVERIFY(run.exitedNormally);
        changed = run.exitCode == 0;
        error = run.error;
    } else {
        keymantle::SslCrypto crypto;
        changed = crypto.changePassword(path, currentPassword(), newPassword(), error);
    }

    const Access after = accessOf(path);
    // Checked before looking at the outcome: a refused change must leave the rights alone just as
    // a successful one must.
    QVERIFY2(after == before, describe(before) + " became " + describe(after));
    // Neither outcome may leave a temporary file beside the original.
    QCOMPARE(entriesOf(folder), QStringList{"clave.p12"});
    if (changes) {
        QVERIFY2(changed, qPrintable(error));
        // Keeping the rights is not enough: the file must also open with the new password.
        const QString why = openFailure(inspectPkcs12(readFile(path), utf8Password(newPassword())));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        return;
    }
    QVERIFY(!changed);
    QCOMPARE(error, QStringLiteral("No se ha modificado el archivo: perdería sus permisos; avise a su administrador."));
    QCOMPARE(readFile(path), m_fixture.p12);
}

QTEST_GUILESS_MAIN(TestAccessRights)
#include "tst_accessrights.moc"
