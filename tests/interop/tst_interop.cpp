#include "keymantle/sslcrypto.h"
#include "peers.h"
#include "support/files.h"
#include "support/tools.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using keymantle::SslCrypto;

namespace {

const QString asciiPassword = QStringLiteral("Nueva-Clave-2027");
const QString nonAsciiPassword = QStringLiteral("Contraseña-2027");
const QString astralPassword = QStringLiteral("Clave-\U0001F511-2027");

// A peer that cannot open a file for a reason of its own, given with the text
// it refuses with: on the original under its password, on the changed file under
// the new one, or both. Such a cell checks the refusal instead of the contents.
struct PeerLimit
{
    Peer peer;
    bool original;
    bool changed;
    QString refusal; // a regular expression
};
using PeerLimits = QList<PeerLimit>;

// Java 17 derives the MAC key through PBEKey, which takes printable ASCII only:
// keytool refuses to write a file under a non-ASCII password, and on reading one
// blames the password when encrypted certificates come first, else its characters.
const QString javaAsciiOnly = QStringLiteral("keystore password was incorrect|Password is not ASCII");
// GnuTLS and NSS read no file without a MAC, whatever the password.
const QString gnutlsNeedsMac = QStringLiteral("verify_mac: ASN1 parser: Element was not found");
const QString nssNeedsMac = QStringLiteral("PKCS12 decoding failed: SEC_ERROR_BAD_DER");

struct Fixture
{
    const char *file;
    const char *maker;
    QString password;
    // Also tried with a password outside the BMP: one file per quick maker and
    // password encoding (UTF-8 for PBES2, BMPString for PBES1 and the MAC).
    bool astral;
    bool mac = true;
};

const QString makersPassword = QStringLiteral("Orvek-2026");
const QString makersNonAsciiPassword = QStringLiteral("contraseñaÑé1!");

QList<Fixture> fixtures()
{
    return {
        {"openssl-default.p12", "openssl", makersPassword, true},
        {"openssl-legacy.p12", "openssl", makersPassword, true},
        {"openssl-aes128key-3descert-sha512.p12", "openssl", makersPassword, false},
        {"openssl-descert.p12", "openssl", makersPassword, false},
        {"openssl-iter1-sha1.p12", "openssl", makersPassword, false},
        {"openssl-maconly.p12", "openssl", makersPassword, false},
        {"openssl-utf8-password.p12", "openssl", makersNonAsciiPassword, false},
        {"openssl-empty-password.p12", "openssl", QString(""), false},
        {"keytool-store.p12", "keytool", makersPassword, true},
        {"keytool-legacy.p12", "keytool", makersPassword, true},
        {"keytool-nomac.p12", "keytool", makersPassword, false, false},
        {"certtool-default.p12", "certtool", makersPassword, false},
        {"certtool-3des.p12", "certtool", makersPassword, false},
        {"certtool-utf8-password.p12", "certtool", makersNonAsciiPassword, false},
        {"nss-default.p12", "pk12util", makersPassword, false},
        {"nss-pbes1.p12", "pk12util", makersPassword, false},
        {"nss-aes128-clearcerts-sha512.p12", "pk12util", makersPassword, false},
        {"nss-utf8-password.p12", "pk12util", makersNonAsciiPassword, false},
    };
}

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7e)
            return false;
    }
    return true;
}

PeerLimits limitsFor(const Fixture &fixture, const QString &newPassword)
{
    PeerLimits limits;
    const bool oldAscii = isAscii(fixture.password);
    const bool newAscii = isAscii(newPassword);
    if (!oldAscii || !newAscii)
        limits << PeerLimit{Peer::Keytool, !oldAscii, !newAscii, javaAsciiOnly};
    if (!fixture.mac) {
        limits << PeerLimit{Peer::Certtool, true, true, gnutlsNeedsMac};
        limits << PeerLimit{Peer::Nss, true, true, nssNeedsMac};
    }
    return limits;
}

const PeerLimit *limitOf(const PeerLimits &limits, Peer peer)
{
    for (const PeerLimit &limit : limits) {
        if (limit.peer == peer)
            return &limit;
    }
    return nullptr;
}

// Names the first line where two accounts differ, keeping key material out of the log.
QString firstDifference(const QString &before, const QString &after)
{
    const QStringList a = before.split('\n');
    const QStringList b = after.split('\n');
    bool inKey = false;
    for (int i = 0; i < qMax(a.size(), b.size()); ++i) {
        const QString left = a.value(i);
        const QString right = b.value(i);
        if (left.contains(QLatin1String("PRIVATE KEY-----")))
            inKey = left.contains(QLatin1String("BEGIN"));
        if (left != right) {
            if (inKey)
                return QStringLiteral("line %1, inside a private key").arg(i + 1);
            return QStringLiteral("line %1: before \"%2\", after \"%3\"").arg(i + 1).arg(left, right);
        }
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(PeerLimits)

class TestInterop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void peersSeeNewPasswordAndSameContents_data();
    void peersSeeNewPasswordAndSameContents();

private:
    PeerView originalView(PeerTools &peers, Peer peer, const QString &file, const QString &password);

    QScopedPointer<QTemporaryDir> m_dir;
    // The fixtures never change, so what a peer saw in one is kept for the next row.
    QHash<QString, PeerView> m_originalViews;
};

void TestInterop::initTestCase()
{
    // Every file is read back by every peer.
    ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"), QStringLiteral("keytool"), QStringLiteral("java"),
                       QStringLiteral("certtool"), QStringLiteral("pk12util"), QStringLiteral("certutil"));
    // Java's own reader is compiled with the tests, when the build finds a JDK.
    if (QByteArray(INTEROP_KEYDUMP_JAR).isEmpty())
        QSKIP("javac was not found when the build was configured (package openjdk-17-jdk-headless, which "
              "scripts/setup.sh installs): configure again to build Java's reader; this case needs it");
}

void TestInterop::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

PeerView TestInterop::originalView(PeerTools &peers, Peer peer, const QString &file, const QString &password)
{
    const QString key = peerName(peer) + '\n' + file + '\n' + password;
    auto found = m_originalViews.constFind(key);
    if (found != m_originalViews.constEnd())
        return *found;
    const QString untouched = m_dir->filePath(QStringLiteral("untouched-") + file);
    QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/interop/") + file, untouched);
    const PeerView view = peers.read(peer, untouched, password);
    QFile::remove(untouched);
    m_originalViews.insert(key, view);
    return view;
}

void TestInterop::peersSeeNewPasswordAndSameContents_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QString>("currentPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<PeerLimits>("limits");

    for (const Fixture &fixture : fixtures()) {
        if (qstrcmp(fixture.maker, INTEROP_MAKER) != 0)
            continue;
        QStringList newPasswords = {asciiPassword, nonAsciiPassword};
        if (fixture.astral)
            newPasswords << astralPassword;
        for (const QString &newPassword : newPasswords) {
            const char *kind = newPassword == asciiPassword      ? "ascii"
                               : newPassword == nonAsciiPassword ? "non-ascii"
                                                                 : "astral";
            QTest::addRow("%s to %s", fixture.file, kind)
                << QString::fromLatin1(fixture.file) << QString::fromLatin1(fixture.maker) << fixture.password
                << newPassword << limitsFor(fixture, newPassword);
        }
    }
}

// Every peer that read the file before the change must open it with the new
// password, refuse the old one and see exactly what it saw before.
void TestInterop::peersSeeNewPasswordAndSameContents()
{
    QFETCH(QString, file);
    QFETCH(QString, maker);
    QFETCH(QString, currentPassword);
    QFETCH(QString, newPassword);
    QFETCH(PeerLimits, limits);

    QVERIFY(QDir().mkpath(m_dir->filePath("peers")));
    PeerTools peers(m_dir->filePath("peers"), QStringLiteral(INTEROP_KEYDUMP_JAR));
    QStringList faults;
    QHash<int, PeerView> before;
    for (Peer peer : allPeers()) {
        const PeerLimit *limit = limitOf(limits, peer);
        const PeerView view = originalView(peers, peer, file, currentPassword);
        if (limit && limit->original) {
            if (view.opened || !view.diagnostics.contains(QRegularExpression(limit->refusal)))
                faults << peerName(peer) + " has lost its limit on the original: " + view.diagnostics.left(300);
            continue;
        }
        QVERIFY2(view.opened, qPrintable(peerName(peer) + " cannot read the original: " + view.diagnostics));
        before.insert(int(peer), view);
    }

    const QString p12 = m_dir->filePath(file);
    QVERIFY(!testsupport::copyFixture(QStringLiteral("interop/") + file, p12).isEmpty());
    const QByteArray original = testsupport::readFile(p12);
    SslCrypto crypto;
    QString error;
    QVERIFY2(crypto.changePassword(p12, currentPassword, newPassword, error), qPrintable(error));
    QVERIFY(testsupport::readFile(p12) != original);

    for (Peer peer : allPeers()) {
        const QString name = peerName(peer);
        const PeerLimit *limit = limitOf(limits, peer);
        const PeerView after = peers.read(peer, p12, newPassword);
        QString verdict;
        QString detail;
        if (limit && limit->changed) {
            verdict = QStringLiteral("not applicable");
            if (after.opened || !after.diagnostics.contains(QRegularExpression(limit->refusal)))
                faults << name + " has lost its limit on the changed file: " + after.diagnostics.left(300);
            // The old password may still be one the peer can try.
            if (!limit->original && !peers.refuses(peer, p12, currentPassword, &detail)) {
                verdict = QStringLiteral("FAIL");
                faults << name + " still accepts the old password: " + detail;
            }
        } else if (!after.opened) {
            verdict = QStringLiteral("FAIL");
            faults << name + " cannot open it with the new password: " + after.diagnostics.left(600);
        } else {
            const QString difference =
                before.contains(int(peer)) ? firstDifference(before.value(int(peer)).contents, after.contents)
                                           : QString();
            if (!difference.isEmpty())
                faults << name + " sees other contents, " + difference;
            // A peer that could not read the original cannot be asked to refuse it now.
            const bool staleOpens = before.contains(int(peer)) && !peers.refuses(peer, p12, currentPassword, &detail);
            if (staleOpens)
                faults << name + " still accepts the old password: " + detail;
            verdict = !difference.isEmpty() || staleOpens ? QStringLiteral("FAIL")
                      : before.contains(int(peer))        ? QStringLiteral("pass")
                                                          : QStringLiteral("pass (opens; nothing to compare)");
        }
        qInfo("matrix: %s | %s | %s | %s", qPrintable(file), qPrintable(maker), qPrintable(name),
              qPrintable(verdict));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
}

QTEST_GUILESS_MAIN(TestInterop)
#include "tst_interop.moc"
