/*
 * Checks that a password change lets no password or key out through messages, files, process
 * memory or core dumps. initTestCase() makes one fixture, which the two tests of disk writes start
 * from; the memory test makes its own with non-ASCII passwords. Changes run in this process where
 * a message or inotify tells enough, and in another where strace or a memory search is needed. The
 * key helpers derive the MAC and encryption keys again from a file's own parameters, so that the
 * memory search knows which bytes to look for. The memory and core dump tests each have a control
 * row that shows the method can detect what the main row must not show.
 */
#include "hostile_support.h"
#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>
#include "keymantle/secretprotection.h"
#include "keymantle/sslcrypto.h"
#include "support/tools.h"

#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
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
    void changeLeavesNoSecretInMemory_data();
    void changeLeavesNoSecretInMemory();
    void crashWritesNoCoreDump_data();
    void crashWritesNoCoreDump();
    void programProtectsItsMemoryFirst();

private:
    // Made once in initTestCase(), before the first test; m_contents is what the changed file is
    // compared with.
    Fixture m_fixture;
    P12Info m_contents;
};

namespace {

const QString fileName = QStringLiteral("clave.p12");

// Maps file names to passwords from the tab-separated manifest, whose first line is skipped. A
// second field that starts with "(" is not taken as a password, so such a file gets no entry and a
// lookup for it gives an empty string. A name listed twice keeps its last password.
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

// A copy of one inotify event that outlives the read buffer. The two halves of a rename,
// IN_MOVED_FROM and IN_MOVED_TO, carry the same cookie, which is how they are paired.
struct WatchEvent
{
    quint32 mask;
    quint32 cookie;
    QString name;
};

// Reads until the queue is empty. The descriptor must be non-blocking: the last read then returns
// -1 and ends the loop, where a blocking one would wait for ever.
QList<WatchEvent> drain(int fd)
{
    QList<WatchEvent> events;
    // The kernel fills this with event records that are read in place through a cast, so the
    // buffer needs the struct's alignment.
    alignas(struct inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(p);
            events << WatchEvent{event->mask, event->cookie, QString::fromLocal8Bit(event->len ? event->name : "")};
            // Records vary in length: a fixed header, then len bytes of name with its padding.
            // With a header of 16 bytes and a len of 16, the next record starts 32 bytes on.
            p += sizeof(struct inotify_event) + event->len;
        }
    }
    return events;
}

// A PEM copy holds the key as base64, where the raw key bytes do not match, so its marker texts
// are looked for as well.
bool holdsPlaintext(const QByteArray &bytes, const QByteArray &keyPkcs8)
{
    return bytes.contains(keyPkcs8) || bytes.contains("-----BEGIN") || bytes.contains("PRIVATE KEY");
}

using Needles = QList<QPair<QByteArray, QByteArray>>; // what to look for: name, bytes

// A password as the user's text has it (UTF-8), as Qt holds it (UTF-16), as
// RFC 7292's BMPString and as Latin-1 bytes.
void addPasswordForms(const QByteArray &name, const QString &password, Needles &needles)
{
    QByteArray bmp;
    QByteArray utf16;
    // The high byte goes first in bmp and last in utf16: U+00F1 becomes 00 F1 in one and F1 00 in
    // the other, while UTF-8 has C3 B1 and Latin-1 the single byte F1. No terminating zeros are
    // added, so a copy matches with or without them.
    for (const QChar c : password) {
        bmp += char(c.unicode() >> 8);
        bmp += char(c.unicode() & 0xFF);
        utf16 += char(c.unicode() & 0xFF);
        utf16 += char(c.unicode() >> 8);
    }
    needles << qMakePair(name + "-utf8", password.toUtf8()) << qMakePair(name + "-bmp", bmp)
            << qMakePair(name + "-utf16", utf16) << qMakePair(name + "-latin1", password.toLatin1());
}

// Returns null when the bytes do not parse, which both callers test for. d2i_X509_ALGOR moves the
// pointer it is given, hence the local p.
testsupport::X509AlgorPtr algorithmOf(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return testsupport::X509AlgorPtr(d2i_X509_ALGOR(nullptr, &p, der.size()));
}

// RFC 7292 B.2, MAC purpose.
QByteArray macKey(const SchemeInfo &mac, const QString &password)
{
    const testsupport::X509AlgorPtr algorithm = algorithmOf(mac.algorithm);
    const EVP_MD *digest = algorithm ? EVP_get_digestbynid(OBJ_obj2nid(algorithm->algorithm)) : nullptr;
    // The digest sets the key length, 32 bytes for SHA-256. An unknown digest gives length 0 and
    // so an empty key, which the length check in the memory test reports.
    QByteArray key(digest ? EVP_MD_get_size(digest) : 0, '\0');
    // PKCS12_key_gen_utf8 takes a salt that is not const, so it gets a copy; it also turns the
    // UTF-8 password into the BMPString that the derivation works on.
    QByteArray salt = mac.salt;
    const QByteArray utf8 = password.toUtf8();
    if (key.isEmpty()
        || PKCS12_key_gen_utf8(utf8.constData(), utf8.size(), reinterpret_cast<unsigned char *>(salt.data()),
                               salt.size(), PKCS12_MAC_ID, int(mac.iterations), key.size(),
                               reinterpret_cast<unsigned char *>(key.data()), digest) != 1)
        return QByteArray();
    return key;
}

// The PBKDF2 key of a PBES2 scheme (RFC 8018 6.2).
QByteArray pbes2Key(const SchemeInfo &scheme, const QString &password)
{
    using Pbe2Params = keymantle::OpenSslPtr<PBE2PARAM, PBE2PARAM_free>;
    using Pbkdf2Params = keymantle::OpenSslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
    const testsupport::X509AlgorPtr algorithm = algorithmOf(scheme.algorithm);
    if (!algorithm || OBJ_obj2nid(algorithm->algorithm) != NID_pbes2)
        return QByteArray();
    // The parameters are nested: PBE2PARAM names a key derivation and a cipher, and the derivation
    // has a PBKDF2PARAM of its own. Unpacking gives null for a malformed one, and each is tested
    // before use.
    const Pbe2Params pbe2(static_cast<PBE2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    if (!pbe2 || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2)
        return QByteArray();
    const Pbkdf2Params kdf(static_cast<PBKDF2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    const EVP_CIPHER *cipher = EVP_get_cipherbynid(OBJ_obj2nid(pbe2->encryption->algorithm));
    int digestNid = NID_undef;
    // A salt is accepted only as an octet string. An absent PRF means HMAC with SHA-1, the default
    // of the standard. EVP_PBE_find turns the PRF into the digest that PBKDF2 needs, such as
    // hmacWithSHA256 into SHA-256.
    if (!kdf || !cipher || kdf->salt->type != V_ASN1_OCTET_STRING
        || !EVP_PBE_find(EVP_PBE_TYPE_PRF, kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1, nullptr,
                         &digestNid, nullptr))
        return QByteArray();
    // The key length is optional in the parameters; without it the cipher decides, with 32 bytes
    // for AES-256.
    QByteArray key(kdf->keylength ? int(ASN1_INTEGER_get(kdf->keylength)) : EVP_CIPHER_get_key_length(cipher), '\0');
    const QByteArray salt = testsupport::octetsOf(kdf->salt->value.octet_string);
    const QByteArray utf8 = password.toUtf8();
    if (PKCS5_PBKDF2_HMAC(utf8.constData(), utf8.size(), reinterpret_cast<const unsigned char *>(salt.constData()),
                          salt.size(), int(ASN1_INTEGER_get(kdf->iter)), EVP_get_digestbynid(digestNid), key.size(),
                          reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        return QByteArray();
    return key;
}

// Goes down into nested bags, so that an encrypted bag at any depth adds its key. A key that
// cannot be derived goes in as an empty needle, which the memory test reports by name instead of
// passing over a secret.
void addBagKeys(const QByteArray &name, const QList<BagInfo> &bags, const QString &password, Needles &needles)
{
    for (const BagInfo &bag : bags) {
        if (bag.encrypted)
            needles << qMakePair(name + "-bag-key", pbes2Key(bag.scheme, password));
        addBagKeys(name, bag.nested, password, needles);
    }
}

// Every key the file's password derives: its MAC's and each part's.
void addDerivedKeys(const QByteArray &name, const P12Info &file, const QString &password, Needles &needles)
{
    // The memory test counts the names that end in "mac-key", so this ending must stay the same in
    // both places.
    if (file.hasMac)
        needles << qMakePair(name + "-mac-key", macKey(file.mac, password));
    for (const SafeInfo &safe : file.safes) {
        if (safe.encrypted)
            needles << qMakePair(name + "-safe-key", pbes2Key(safe.scheme, password));
        addBagKeys(name, safe.bags, password, needles);
    }
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// XOR byte by byte, so the same mask applied again gives the bytes back: 41 with mask 5A becomes
// 1B, and 1B with 5A becomes 41. The mask must be at least as long as the bytes.
QByteArray masked(const QByteArray &bytes, const QByteArray &mask)
{
    QByteArray out = bytes;
    for (int i = 0; i < out.size(); ++i)
        out[i] = char(out.at(i) ^ mask.at(i));
    return out;
}

} // namespace

void TestSecrets::initTestCase()
{
    m_fixture = makeFixture(currentPassword());
    m_contents = inspectPkcs12(m_fixture.p12, utf8Password(currentPassword()));
    // A failure here stops the whole test class, so no later test runs on a fixture that does not
    // open.
    QVERIFY2(openFailure(m_contents).isEmpty(), qPrintable(openFailure(m_contents)));
}

void TestSecrets::failureTextsHoldNoPassword_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("ownPassword");

    const QHash<QString, QString> passwords = manifestPasswords();
    // Each file found below the data folder becomes a row whatever its suffix, so the manifest
    // itself is tried as a malformed input too.
    QDirIterator files(QStringLiteral(ORVEK_TEST_DATA), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString name = QFileInfo(path).fileName();
        // Rows are named by the path relative to the data folder, since a bare file name may occur
        // in several subfolders; the + 1 drops the slash. The password is looked up by the bare
        // name and stays empty where the manifest has none.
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
        // A success has no failure text to check, so the next attempt follows.
        if (status.isOk())
            continue;
        const QString error = status.message();
        QVERIFY(!error.isEmpty());
        QVERIFY2(secretLeakIn(error).isEmpty(), qPrintable(secretLeakIn(error)));
        // A password of one to three characters can occur by chance in ordinary wording, as "a"
        // would in almost any message, so only longer ones are searched for.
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
    // A temporary file that follows TMPDIR now lands in an empty folder of this test, where the
    // second watch sees it. The comparison below confirms that Qt has taken up the new value.
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    const auto restore = qScopeGuard([&] { qputenv("TMPDIR", oldTmp); });
    QCOMPARE(QDir::tempPath(), temporary.path());

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(fd >= 0);
    const auto closeWatch = qScopeGuard([fd] { ::close(fd); });
    // Opening and reading are not watched, since the change has to read the original. The original
    // was written before the watches start, so the events seen belong to the change alone.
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
    // A new name enters created and leaves it when the file is moved away; the cookie of that move
    // then waits here for its other half. Creating #123, moving it away with cookie 7 and moving
    // cookie 7 onto clave.p12 leaves both sets empty, as the checks after the loop demand.
    QSet<quint32> movedAway;
    const QRegularExpression unnamed(QStringLiteral("^#\\d+$"));
    for (const WatchEvent &event : drain(fd)) {
        const QString what = QStringLiteral("event %1 on \"%2\"").arg(event.mask, 0, 16).arg(event.name);
        // An event without a name is about the watched folder itself or reports a queue overflow,
        // after which events would be missing; both fail the test.
        QVERIFY2(!event.name.isEmpty(), qPrintable(what));
        QVERIFY2(!(event.mask & IN_DELETE), qPrintable(what));
        if (event.mask & IN_CREATE)
            created << event.name;
        if (event.mask & IN_MOVED_FROM) {
            // remove() is false for a name not created during the change, so moving the original
            // aside first would fail here.
            QVERIFY2(created.remove(event.name), qPrintable(what));
            movedAway << event.cookie;
        } else if (event.mask & IN_MOVED_TO) {
            // The target must be the final name and the cookie must be known: a file moved in from
            // a folder that is not watched has no first half here and fails.
            QVERIFY2(event.name == fileName && movedAway.remove(event.cookie), qPrintable(what));
        } else {
            // "#inode" is how the kernel names a file opened with O_TMPFILE.
            QVERIFY2(event.name == fileName || created.contains(event.name) || unnamed.match(event.name).hasMatch(),
                     qPrintable(what));
        }
    }
    QVERIFY2(created.isEmpty(), "a file made during the change was left behind");
    QVERIFY(movedAway.isEmpty());
    // The listings do not depend on the events, so they also show a leftover that the loop above
    // did not follow.
    QCOMPARE(entriesOf(temporary.path()), QStringList());
    QCOMPARE(entriesOf(dir.path()), QStringList{fileName});

    const QByteArray written = readFile(path);
    QVERIFY(!holdsPlaintext(written, m_fixture.keyPkcs8));
    const QString problem = changeProblem(m_contents, written, utf8Password(newPassword()));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestSecrets::changeOpensNothingElseForWriting()
{
    // The inotify test sees two folders only; a trace of the driver's system calls shows paths
    // anywhere.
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
    // -y names the folder behind a descriptor: the change works relative to it.
    traced.start(strace, {"-f", "-qq", "-y", "-o", log, "-e",
                          "trace=open,openat,creat,truncate,rename,renameat,renameat2,link,linkat,symlink,"
                          "symlinkat,unlink,unlinkat,mkdir,mkdirat",
                          driverPath(), path, currentPassword(), newPassword()});
    QVERIFY(traced.waitForFinished(-1));
    // An empty log with a failed exit means that nothing was traced. A driver that fails under a
    // working trace leaves a log, so it is not skipped but fails the exit code check below.
    if (traced.exitCode() != 0 && readFile(log).isEmpty())
        QSKIP("strace cannot trace here (no ptrace permission)");
    QCOMPARE(traced.exitCode(), 0);

    // Every write, creation, rename or removal happens in the file's folder.
    const QString folder = QFileInfo(path).canonicalPath();
    const QRegularExpression writing(QStringLiteral("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_TMPFILE"));
    // Takes name, arguments and result from a line such as: 4242 openat(AT_FDCWD, "/tmp/x",
    // O_RDONLY) = 3. The leading number is the process id. A call with a negative result failed
    // and changed nothing, so it is passed over.
    const QRegularExpression call(QStringLiteral("^\\d+\\s+(\\w+)\\((.*)\\)\\s+=\\s+(-?\\d+)"));
    int writesInFolder = 0;
    for (const QByteArray &line : readFile(log).split('\n')) {
        const QRegularExpressionMatch m = call.match(QString::fromUtf8(line));
        if (!m.hasMatch() || m.captured(3).startsWith('-'))
            continue;
        const QString name = m.captured(1);
        const QString args = m.captured(2);
        const bool opening = name.startsWith("open");
        // Opening only to read is allowed anywhere. The other traced calls change a file or a
        // folder by their nature, so they go on to the folder check whatever their arguments.
        if (opening && !writing.match(args).hasMatch())
            continue;
        // What is written to /dev/null is stored nowhere.
        if (opening && args.contains("\"/dev/null\""))
            continue;
        // The folder can show up in three ways: by its canonical path, as QTemporaryDir spells it,
        // or in angle brackets behind a descriptor, when the call itself names only clave.p12.
        QVERIFY2(args.contains('"' + folder) || args.contains('"' + dir.path()) || args.contains('<' + folder + '>'),
                 line.constData());
        ++writesInFolder;
    }
    // Without this count, a pattern that matches no line of the log would let the test pass.
    QVERIFY2(writesInFolder > 0, "the trace saw no write at all");
    QVERIFY(!holdsPlaintext(readFile(path), m_fixture.keyPkcs8));
}

void TestSecrets::changeLeavesNoSecretInMemory_data()
{
    QTest::addColumn<bool>("wiping");
    QTest::newRow("wiping allocator") << true;
    // The control: what OpenSSL frees on its own stays readable, so this
    // search, which finds nothing above, does read freed memory.
    QTest::newRow("OpenSSL's own allocator") << false;
}

// A change in a child process that then reads all its writable memory: no
// password in any form, no key derived from either password, no plaintext key.
void TestSecrets::changeLeavesNoSecretInMemory()
{
    QFETCH(bool, wiping);
    // Not ASCII, so that UTF-8, Latin-1 and the BMPString all differ.
    const QString current = QStringLiteral("A\u00f1ejo-Kq7%Wz2@Jx5");
    const QString next = QStringLiteral("\u00d1and\u00fa-Tp4*Yh8$Nc3");
    const Fixture fixture = makeFixture(current);
    QTemporaryDir dir;
    QVERIFY(dir.isValid() && !fixture.p12.isEmpty());
    const QString path = dir.filePath(fileName);
    QVERIFY(writeFile(path, fixture.p12));

    QProcess child;
    child.start(QStringLiteral(HOSTILE_CHANGE_AND_SEARCH),
                wiping ? QStringList{path} : QStringList{QStringLiteral("--without-wiping"), path});
    QVERIFY(child.waitForStarted(-1));
    // The passwords go through standard input: as arguments they would stay in the child's
    // writable memory, and the search would find them there.
    child.write(current.toUtf8() + '\n' + next.toUtf8() + '\n');
    // One wait may bring only part of a line, so this goes on until a line is complete or the
    // child is gone. The answer "changed" also marks the moment from which the new file can be
    // read for its keys.
    while (!child.canReadLine() && child.waitForReadyRead(-1)) {
    }
    QCOMPARE(child.readLine().trimmed(), QByteArray("changed"));

    Needles needles;
    addPasswordForms("current", current, needles);
    addPasswordForms("new", next, needles);
    // Each file has its own salts and iteration counts, so the old password's keys come from the
    // old file and the new password's from the changed one.
    addDerivedKeys("current", inspectPkcs12(fixture.p12, utf8Password(current)), current, needles);
    const P12Info changed = inspectPkcs12(readFile(path), utf8Password(next));
    QVERIFY2(openFailure(changed).isEmpty(), qPrintable(openFailure(changed)));
    addDerivedKeys("new", changed, next, needles);
    needles << qMakePair(QByteArray("private-key"), fixture.keyPkcs8);
    // An empty needle means that a key was not derived, and a very short one could match by
    // chance. Both passwords have 17 characters, so even their Latin-1 form passes with 17 bytes,
    // against 34 in UTF-16.
    for (const auto &needle : needles)
        QVERIFY2(needle.second.size() >= 16, needle.first.constData());
    // One MAC key from the old file and one from the new. A file read as having no MAC adds no
    // needle, which the length check above could not notice.
    QVERIFY(std::count_if(needles.begin(), needles.end(), [](const auto &n) { return n.first.endsWith("mac-key"); })
            == 2);
    for (const auto &needle : needles) {
        // Each needle is sent masked, with a fresh mask next to it, so that receiving the list
        // does not itself put the wanted bytes into the child's memory.
        const QByteArray mask = randomBytes(needle.second.size());
        child.write(needle.first + ' ' + mask.toHex() + ' ' + masked(needle.second, mask).toHex() + '\n');
    }
    // An empty line ends the list, and closing the channel keeps the child from waiting for more.
    child.write("\n");
    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(-1));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());

    QStringList found;
    qulonglong searched = 0;
    qulonglong skipped = 0;
    // The child answers with lines such as "found new-utf8" and one like "searched 5000000 0",
    // which gives the bytes searched and the bytes left out.
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("found "))
            found << QString::fromUtf8(line.mid(6));
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 3 && fields.at(0) == "searched") {
            searched = fields.at(1).toULongLong();
            skipped = fields.at(2).toULongLong();
        }
    }
    // Finding nothing proves something only if enough was read: more than 1 MiB, or 1048576 bytes.
    QVERIFY2(searched > (1u << 20), qPrintable(QString::number(searched)));
#ifdef HOSTILE_SANITIZED
    // What the child leaves out is the sanitizer's shadow, reserved and not data.
    qInfo("left out: %llu bytes", skipped);
#else
    // Without a sanitizer no memory may be left out, since a secret could lie in the part not
    // read.
    QCOMPARE(skipped, qulonglong(0));
#endif
    if (wiping) {
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("still in memory: ") + found.join(QStringLiteral(", "))));
    } else {
        // No needle sent above has this name, so the child must report it of its own accord.
        QVERIFY2(found.contains(QStringLiteral("canary")), "the search missed a block freed through OpenSSL");
        qInfo("without wiping, found: %s", qPrintable(found.join(QStringLiteral(", "))));
    }
}

void TestSecrets::crashWritesNoCoreDump_data()
{
    QTest::addColumn<bool>("disabled");
    QTest::newRow("dumps disabled") << true;
    // The control: the same crash without the call must dump here, or this
    // system writes no dumps at all and the first row would prove nothing.
    QTest::newRow("as the system has it") << false;
}

void TestSecrets::crashWritesNoCoreDump()
{
    QFETCH(bool, disabled);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    // Resource limits, working folder and dump settings belong to a process, so the child can
    // change them and crash without touching the test itself.
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        // As large a dump as the user may allow.
        struct rlimit limit;
        if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_CORE, &limit);
        }
        // A relative core_pattern puts the dump in the working folder, hence the move into the
        // empty one that is listed afterwards. _exit() skips the exit handlers inherited from the
        // test, and its code 2 is no signal, so the WIFSIGNALED check fails.
        if (::chdir(folder.constData()) != 0 || (disabled && !keymantle::disableCrashDumps()))
            ::_exit(2);
        std::abort();
    }
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
    if (disabled) {
        // The flag also tells of a dump that core_pattern pipes to a program, which would leave no
        // file in the folder.
        QVERIFY(!WCOREDUMP(status));
        QCOMPARE(entriesOf(dir.path()), QStringList());
    } else if (!WCOREDUMP(status)) {
        struct rlimit limit = {0, 0};
        ::getrlimit(RLIMIT_CORE, &limit);
        const QByteArray pattern = readFile(QStringLiteral("/proc/sys/kernel/core_pattern")).trimmed();
        // If the unprotected crash leaves no dump either, the row is skipped and names the two
        // settings that decide it, the hard limit and core_pattern.
        QSKIP(qPrintable(QStringLiteral("this system writes no core dump (hard limit %1, core_pattern \"%2\")")
                             .arg(limit.rlim_max == RLIM_INFINITY ? QStringLiteral("unlimited")
                                                                  : QString::number(limit.rlim_max))
                             .arg(QString::fromUtf8(pattern))));
    }
}

// The program itself, up to where its event loop would start: OpenSSL
// allocates through the wiping functions, and no crash of it is dumped.
void TestSecrets::programProtectsItsMemoryFirst()
{
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
    // LD_PRELOAD takes a list separated by colons. A library already in it stays in front, as a
    // sanitizer's runtime has to be loaded first.
    environment.insert(QStringLiteral("LD_PRELOAD"), preload.isEmpty()
                           ? QStringLiteral(HOSTILE_PROGRAM_PROBE)
                           : preload + QLatin1Char(':') + QStringLiteral(HOSTILE_PROGRAM_PROBE));
    // The offscreen platform lets the program start without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The window's leaks are looked for by its own tests, with Qt's suppressed.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(HOSTILE_PROGRAM), QStringList());
    QVERIFY(program.waitForFinished(-1));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, program.readAllStandardError().constData());
    const QByteArray report = program.readAllStandardOutput();
    // The text is matched up to its line end, so one differing number fails the test, while other
    // output around the line is allowed.
    QVERIFY2(report.contains("probe: own allocator 1, dumpable 0, core limit 0 0\n"), report.constData());
}

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
