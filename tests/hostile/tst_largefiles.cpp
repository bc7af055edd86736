/*
 * Builds PKCS #12 files close to the size cap and holds the driver, run as a separate process, to
 * a memory bound on each. The craft and der helpers put a sealed key beside a bulk of tiny or
 * deeply nested parts; a row carries that file, the kind of password, the bound and the expected
 * sentence. The check writes the file, runs the driver and compares both its answer and the peak
 * it reported. The last test stays in this process: a replaced operator new refuses large blocks,
 * and the library must turn that into a status.
 */
#include "support/craft.h"
#include "support/derwriter.h"
#include "hostile_support.h"

#include <keymantle/private/reprotect_p.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include <QTemporaryDir>
#include <QtTest>

using namespace hostile;

// Files near the size cap made of millions of tiny entries: a change must stay
// within 8 times the file's size plus 64 MiB of memory, and a wrong password
// must be told from the MAC before the entries are read at all.
class TestLargeFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void peakMemoryStaysBounded_data();
    void peakMemoryStaysBounded();
    void memoryRunningOutIsARefusal();
};

#ifndef HOSTILE_SANITIZED
namespace {
// Above this size, operator new fails as it would once memory runs out.
std::atomic<std::size_t> largestAllocation{std::numeric_limits<std::size_t>::max()};
} // namespace

// Replaces the global operator new for the test program, so that what the library allocates
// through it meets the limit too. The limit is inclusive: once set to 1048576, a block of that
// size is granted and one byte more throws. It starts at the largest size_t, which refuses
// nothing.
void *operator new(std::size_t size)
{
    // malloc(0) may return null, which would pass here for memory running out, so a request for
    // nothing asks for one byte.
    void *memory = size <= largestAllocation.load() ? std::malloc(size ? size : 1) : nullptr;
    if (!memory)
        throw std::bad_alloc();
    return memory;
}

// The replaced operator new takes its memory from malloc, so both the plain and the sized delete
// must return it with free.
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

// SafeBag { 1.2, [0] NULL }: the smallest bag there is, of a type kept as it is.
const QByteArray tinyBag = QByteArray::fromHex("300706012aa0020500");

// The division rounds down to whole bags: 16 MiB gives 16777216 / 9 = 1864135 of them, all in one
// SEQUENCE.
QByteArray tinyBags(qint64 bytes) { return der::tlv(0x30, tinyBag.repeated(int(bytes / tinyBag.size()))); }

// ContentInfo { data, [0] OCTET STRING { SafeContents {} } }: the smallest safe there is.
const QByteArray tinySafe = QByteArray::fromHex("301106092a864886f70d010701a00404023000");

QByteArray nested(int depth, const QByteArray &innermost)
{
    // Each turn puts the SafeContents so far into a nested bag and that bag alone into a new
    // SafeContents, so innermost lies whole inside every level. A depth of 0 gives it back
    // unchanged.
    QByteArray contents = innermost;
    for (int i = 0; i < depth; ++i)
        contents = craft::safeContents({craft::nestedBag(contents)});
    return contents;
}

QByteArray withKey(const QByteArray &sealedKey, const QList<QByteArray> &safes)
{
    // The key's safe goes first, so the file has a key to change whatever bulk follows it.
    QList<QByteArray> all{craft::dataSafe(craft::safeContents({craft::shroudedKeyBag(sealedKey)}))};
    all << safes;
    return craft::pfx(craft::authenticatedSafe(all), currentPassword(), 2048);
}

} // namespace

void TestLargeFiles::initTestCase()
{
#ifdef HOSTILE_SANITIZED
    // A skip in initTestCase skips the class's other test functions as well.
    QSKIP("the sanitizers' own bookkeeping is what a peak would measure here");
#endif
}

void TestLargeFiles::peakMemoryStaysBounded_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("rightPassword");
    QTest::addColumn<qint64>("allowed");
    QTest::addColumn<QString>("expectedError"); // with the right password; empty: changed

    const Fixture fixture = makeFixture(currentPassword());
    const QByteArray sealedKey = craft::encryptKey(fixture.keyPkcs8, currentPassword(), 1);
    const QByteArray algorithm = craft::pbes1Algorithm(der::integer(1));
    for (const qint64 size : {16 * mebibyte, 60 * mebibyte}) {
        const QByteArray bags = tinyBags(size);
        const QByteArray plain = withKey(sealedKey, {craft::dataSafe(bags)});
        const QByteArray encrypted =
            withKey(sealedKey, {craft::encryptedSafe(algorithm, craft::pbeEncrypt(algorithm, bags, currentPassword()))});
        const QString mib = QString::number(size / mebibyte);
        // For 16 MiB this allows 8 * 16 + 64 = 192 MiB, for 60 MiB 544. The refusals below get 112
        // and 244.
        const qint64 change = 8 * size + 64 * mebibyte;
        // Reading the file and the MAC over its contents: about two copies.
        const qint64 refusal = 3 * size + 64 * mebibyte;
        QTest::newRow(qPrintable(mib + " MiB of tiny bags in a plain safe")) << plain << true << change << QString();
        QTest::newRow(qPrintable(mib + " MiB of tiny bags in a plain safe, wrong password"))
            << plain << false << refusal << QString();
        QTest::newRow(qPrintable(mib + " MiB of tiny bags in an encrypted safe"))
            << encrypted << true << change << QString();
        QTest::newRow(qPrintable(mib + " MiB of tiny bags in an encrypted safe, wrong password"))
            << encrypted << false << refusal << QString();
    }

    // Shapes that once cost memory out of proportion, each near the cap and as large again as allowed.
    const auto bothPasswords = [&](const QString &name, const QByteArray &input, const QString &expectedError) {
        QTest::newRow(qPrintable(name)) << input << true << 8 * input.size() + 64 * mebibyte << expectedError;
        // The expected error stays empty with a wrong password: peakMemoryStaysBounded compares
        // those rows with a fixed sentence of its own.
        QTest::newRow(qPrintable(name + ", wrong password"))
            << input << false << 3 * input.size() + 64 * mebibyte << QString();
    };
    const QString tooManyAttributes = keymantle::Status::tooManyAttributes(100000).message();
    for (const qint64 size : {4 * mebibyte, 60 * mebibyte}) {
        // Each 3000 is an empty SEQUENCE of two bytes, so even 4 MiB hold 2097152 of them, far
        // over the 100000 in the expected sentence, and both sizes meet the same refusal. 0x31 is
        // the tag of the SET that holds a bag's attributes.
        const QByteArray flood = der::tlv(0x31, QByteArray::fromHex("3000").repeated(int(size / 2)));
        const QByteArray bag = der::sequence({der::oid("1.2.840.113549.1.12.10.1.2"), der::explicitTag(0, sealedKey), flood});
        bothPasswords(QString::number(size / mebibyte) + " MiB of empty attributes on a shrouded key",
                      craft::pfx(craft::authenticatedSafe({craft::dataSafe(der::tlv(0x30, bag))}), currentPassword(),
                                 2048),
                      tooManyAttributes);
    }
    {
        QByteArray block(4096, '\0');
        // Varied bytes instead of a constant fill: i = 1 gives 7919 >> 5 = 247, and i = 2 gives
        // 494, of which the cast keeps 238. The 8192 copies below make 32 MiB.
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((quint32(i) * 7919u) >> 5);
        const QByteArray large = craft::certificateBag(
            fixture.certificate, {craft::attribute("1.3.6.1.4.1.55555.1", {der::octetString(block.repeated(8192))})});
        // The large bag sits at the very bottom. Code that kept a copy of the contents for each of
        // the 16 levels would hold 16 * 32 = 512 MiB, while about 8 * 32 + 64 = 320 are allowed.
        const QByteArray innermost = craft::safeContents({craft::shroudedKeyBag(sealedKey), large});
        bothPasswords(QStringLiteral("16 nested safes around a bag of 32 MiB"),
                      craft::pfx(craft::authenticatedSafe({craft::dataSafe(nested(16, innermost))}), currentPassword(),
                                 2048),
                      QString());
    }
    {
        const QByteArray keySafe = craft::dataSafe(craft::safeContents({craft::shroudedKeyBag(sealedKey)}));
        // 60 MiB / 19 bytes makes 3311292 empty safes after the key's own, well past the 100000 in
        // the expected sentence.
        const QByteArray safes = der::tlv(0x30, keySafe + tinySafe.repeated(int(60 * mebibyte / tinySafe.size())));
        bothPasswords(QStringLiteral("60 MiB of tiny plain safes"), craft::pfx(safes, currentPassword(), 2048),
                      keymantle::Status::tooManySafes(100000).message());
    }

    // Each encrypted key has a model of its own: as many as are allowed change, more are refused.
    const auto keys = [&](int count) {
        return withKey(sealedKey, {craft::dataSafe(der::tlv(0x30, craft::shroudedKeyBag(sealedKey).repeated(count)))});
    };
    // withKey adds a key of its own, so 19999 here make exactly 20,000, the largest number still
    // changed.
    const QByteArray allowedKeys = keys(19999);
    QTest::newRow("20,000 encrypted keys") << allowedKeys << true << 8 * allowedKeys.size() + 64 * mebibyte
                                           << QString();
    // The refusal needs at least 20,000 bags besides withKey's own, so one sealed bag may take 838
    // bytes at most; a larger key in the fixture would bring the count under the limit.
    const QByteArray tooManyKeys = keys(16 * mebibyte / craft::shroudedKeyBag(sealedKey).size());
    QTest::newRow("16 MiB of encrypted keys")
        << tooManyKeys << true << 8 * tooManyKeys.size() + 64 * mebibyte
        << QStringLiteral("No admitido: más de 20.000 partes cifradas; pida otro P12.");
}

void TestLargeFiles::peakMemoryStaysBounded()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, rightPassword);
    QFETCH(qint64, allowed);
    QFETCH(QString, expectedError);
    QVERIFY(input.size() < 64 * mebibyte);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("clave.p12");
    QVERIFY(writeFile(path, input));
    const QString peakFile = dir.filePath("pico");
    // The driver learns through its environment where to leave its peak. The variable is removed
    // again before the first check on the run, because a failing check returns at once and would
    // leave it set for the next row.
    qputenv("ORVEK_PEAK_FILE", QFile::encodeName(peakFile));
    const QString password = rightPassword ? currentPassword() : QStringLiteral("otra-contraseña-9");
    const DriverRun run = runDriver({path, password, newPassword()});
    qunsetenv("ORVEK_PEAK_FILE");
    QVERIFY(run.exitedNormally);
    if (rightPassword && expectedError.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.error));
    } else if (rightPassword) {
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.error, expectedError);
    } else {
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.error, QStringLiteral("La contraseña actual no es correcta."));
    }
    // Text that is not a number converts to 0, which would pass the bound, so the conversion
    // itself is checked first.
    bool read = false;
    const qint64 peak = readFile(peakFile).toLongLong(&read);
    QVERIFY(read);
    QVERIFY2(peak <= allowed, qPrintable(QStringLiteral("peak %1 MiB, allowed %2 MiB for a file of %3 MiB")
                                             .arg(peak / mebibyte)
                                             .arg(allowed / mebibyte)
                                             .arg(input.size() / mebibyte)));
}

void TestLargeFiles::memoryRunningOutIsARefusal()
{
#ifndef HOSTILE_SANITIZED
    const Fixture fixture = makeFixture(currentPassword());
    const QByteArray sealedKey = craft::encryptKey(fixture.keyPkcs8, currentPassword(), 1);
    const QByteArray large = craft::certificateBag(
        fixture.certificate, {craft::attribute("1.3.6.1.4.1.55555.1", {der::octetString(QByteArray(4 * mebibyte, 'x'))})});
    const QByteArray input = withKey(sealedKey, {craft::dataSafe(craft::safeContents({large}))});

    QByteArray output;
    keymantle::Status status;
    // The input is finished before the limit drops, so that only the library's work runs under it.
    // The attribute's value is 4 MiB, so no single block from operator new can hold it now.
    largestAllocation = mebibyte;
    try {
        status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    } catch (const std::bad_alloc &) {
        // Lifted before QFAIL, which builds a message and leaves the function; the normal path
        // lifts it before its own checks for the same reason.
        largestAllocation = std::numeric_limits<std::size_t>::max();
        QFAIL("std::bad_alloc left the library");
    }
    largestAllocation = std::numeric_limits<std::size_t>::max();
    QCOMPARE(status.message(), keymantle::Status::outOfMemory().message());
    QVERIFY(output.isEmpty());
#endif
}

QTEST_GUILESS_MAIN(TestLargeFiles)
#include "tst_largefiles.moc"
