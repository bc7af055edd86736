/*
 * Builds PKCS#12 files in memory, some absurd and some just very large, and hands them to
 * keymantle::reprotect. The data function assembles the bytes from craft and der helpers and names
 * one outcome for each row; boundedAndClear runs the change, measures the growth in peak memory,
 * and then checks either the rewritten file or the reason for refusal. The key sealed in
 * initTestCase goes into the rows that need a key that can really be decrypted. Running time has
 * no check of its own here and is left to the test's function timeout.
 */
#include "support/craft.h"
#include "support/derwriter.h"
#include "hostile_support.h"
#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>

#include <QtTest>

using namespace hostile;

// Files crafted to cost time or memory: absurd iteration counts, deep nesting,
// lengths that lie, and files that are merely huge. Each must end within this
// test's function timeout and bounded memory, refused with a clear reason, or
// changed losing nothing where the file, however large, is legitimate.
class TestHostileStructure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void boundedAndClear_data();
    void boundedAndClear();

private:
    // Joins the given safes under a MAC made with the current password, so a lie placed inside
    // them is reached after the password has been accepted.
    QByteArray file(const QList<QByteArray> &safes) const;
    QByteArray keySafe() const;

    // Filled in initTestCase, which QtTest runs before the data functions, so boundedAndClear_data
    // can build its rows from both members.
    Fixture m_fixture;
    QByteArray m_sealedKey; // the fixture's key, encrypted with one iteration
};

namespace {

// Compared in full, while the unsupported reason below is checked by its beginning and by the
// figure it names.
const QString damaged = QStringLiteral("El archivo no es un P12 válido o está dañado; elija otro o una copia.");
const QString unsupportedPrefix = QStringLiteral("No admitido: ");
// 1 GiB, far above what the largest legitimate row needs to hold and below what the lying lengths
// ask for in most rows.
constexpr qint64 allowedGrowth = 1024LL * 1024 * 1024;

// A length field in long form: the first byte has the top bit set and tells how many bytes follow.
// lyingLength(8) gives 0x88 and eight 0xff, a claim of 2^64-1 bytes.
QByteArray lyingLength(int bytes) { return char(0x80 | bytes) + QByteArray(bytes, '\xff'); }

// Wraps from the inside out. Depth 0 is a plain SafeContents holding the bag, and each round puts
// the result so far into one more bag. The contents are encoded anew in each round, so the work
// grows with the square of the depth.
QByteArray nested(int depth, const QByteArray &innermost)
{
    QByteArray contents = craft::safeContents({innermost});
    for (int i = 0; i < depth; ++i)
        contents = craft::safeContents({craft::nestedBag(contents)});
    return contents;
}

// The same nesting in BER with indefinite lengths, cheap to build at any depth.
QByteArray nestedIndefinite(int depth, const QByteArray &innermost)
{
    // Opens three items of unknown length per level: the SafeContents, the bag in it and the bag's
    // explicit tag.
    const QByteArray open = QByteArray("\x30\x80\x30\x80", 4) + der::oid("1.2.840.113549.1.12.10.1.6") + "\xa0\x80";
    // Three end marks of two zero bytes, one for each item opened above. A level thus costs 25
    // bytes, so 100,000 levels make a file of about 2.5 MB.
    const QByteArray close(6, '\0');
    return open.repeated(depth) + craft::safeContents({innermost}) + close.repeated(depth);
}

} // namespace

void TestHostileStructure::initTestCase()
{
    m_fixture = makeFixture(currentPassword());
    // A single iteration keeps the row with 10,000 keys quick: the work there should come from the
    // number of bags, not from deriving keys.
    m_sealedKey = craft::encryptKey(m_fixture.keyPkcs8, currentPassword(), 1);
    QVERIFY(!m_sealedKey.isEmpty());
}

// A safe that is not encrypted as a whole; the key inside it is, in its own shrouded bag.
QByteArray TestHostileStructure::keySafe() const
{
    return craft::dataSafe(craft::safeContents({craft::shroudedKeyBag(m_sealedKey, {craft::friendlyName("clave")})}));
}

QByteArray TestHostileStructure::file(const QList<QByteArray> &safes) const
{
    return craft::pfx(craft::authenticatedSafe(safes), currentPassword());
}

// The order of the rows does not matter to the test, but reference is reused further down as the
// raw material for files that are cut or given a false length.
void TestHostileStructure::boundedAndClear_data()
{
    QTest::addColumn<QByteArray>("input");
    // "changed", "damaged" or "unsupported" (then figure holds the digits the
    // reason must name): one outcome for each file.
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("figure");

    const QByteArray cert = m_fixture.certificate;
    const QByteArray certSafe = craft::dataSafe(craft::safeContents({craft::certificateBag(cert)}));
    const QByteArray reference = file({certSafe, keySafe()});
    // The digest and salt are filler, so this MAC could not be verified with any sensible effort.
    // The row passes when the count itself is judged first, instead of the password being reported
    // as wrong.
    auto withMacIterations = [&](const QByteArray &iterations) {
        return craft::pfxWithMacData(craft::authenticatedSafe({certSafe, keySafe()}),
                                     craft::macData(QByteArray(20, '\x11'), QByteArray(8, '\x22'), iterations));
    };
    // Filler in place of a ciphertext, 48 bytes being a whole number of blocks of 8 or of 16. The
    // count has to be refused before anything is decrypted.
    auto sealedWith = [](const QByteArray &algorithm) {
        return craft::encryptedKeyInfo(algorithm, QByteArray(48, '\x33'));
    };
    // 2^31-1, the largest count that fits a signed 32-bit integer, so reading it succeeds and the
    // refusal must come from a limit.
    const QByteArray maxInt = der::integer(2147483647);

    // Merely large, yet legitimate.
    QTest::newRow("reference: one key and its certificate") << reference << "changed" << "";
    // Real nesting within the limit has to survive, with the key found at the bottom.
    QTest::newRow("safe contents nested 3 deep around the key")
        << file({certSafe, craft::dataSafe(nested(3, craft::shroudedKeyBag(m_sealedKey)))}) << "changed" << "";
    {
        // The names run from cert 0 to cert 19999, so the bags differ although the certificate is
        // the same.
        QList<QByteArray> bags;
        for (int i = 0; i < 20000; ++i)
            bags << craft::certificateBag(cert, {craft::friendlyName(QStringLiteral("cert %1").arg(i))});
        QTest::newRow("20,000 certificate bags") << file({craft::dataSafe(craft::safeContents(bags)), keySafe()})
                                                 << "changed" << "";
    }
    {
        QList<QByteArray> keys;
        for (int i = 0; i < 10000; ++i)
            keys << craft::shroudedKeyBag(m_sealedKey);
        QTest::newRow("10,000 shrouded keys") << file({certSafe, craft::dataSafe(craft::safeContents(keys))})
                                              << "changed" << "";
    }
    {
        // A block with varied content: i = 1 gives 7919 >> 5 = 247, and i = 2 gives 494, of which
        // char keeps the low byte, 238. The unsigned type keeps the shift free of sign questions.
        QByteArray block(4096, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((quint32(i) * 7919u) >> 5);
        // 4096 copies of 4096 bytes make the 16 MiB.
        const QByteArray huge = block.repeated(4096);
        const QByteArray attribute = craft::attribute("1.3.6.1.4.1.55555.1", {der::octetString(huge)});
        QTest::newRow("one attribute of 16 MiB")
            << file({craft::dataSafe(craft::safeContents({craft::certificateBag(cert, {attribute})})), keySafe()})
            << "changed" << "";
    }
    // Friendly names are stored as BMPString with two bytes a character, so this one takes about 2
    // MB.
    QTest::newRow("friendly name of a million characters")
        << file({craft::dataSafe(craft::safeContents(
                     {craft::certificateBag(cert, {craft::friendlyName(QString(1000000, QChar(0x00f1)))})})),
                 keySafe()})
        << "changed" << "";
    {
        // The same attribute type 30,000 times with the values 0 to 29999, so an attribute that is
        // lost or merged changes the result.
        QList<QByteArray> attributes;
        for (int i = 0; i < 30000; ++i)
            attributes << craft::attribute("1.3.6.1.4.1.55555.2", {der::integer(i)});
        QTest::newRow("30,000 attributes on one bag")
            << file({craft::dataSafe(craft::safeContents({craft::certificateBag(cert, attributes)})), keySafe()})
            << "changed" << "";
    }

    // Iteration counts that would freeze the program.
    QTest::newRow("MAC iterations 2^31-1") << withMacIterations(maxInt) << "unsupported" << "2147483647";
    // The smallest of the refused counts here. It can be read without trouble, so the reason must
    // name it rather than speak of damage.
    QTest::newRow("MAC iterations 10,000,001") << withMacIterations(der::integer(10000001)) << "unsupported"
                                               << "10000001";
    // Zero and negative counts have no meaning, unlike those that are merely too high, so they are
    // told as damage.
    QTest::newRow("MAC iterations 0") << withMacIterations(der::integer(0)) << "damaged" << "";
    QTest::newRow("MAC iterations -1") << withMacIterations(der::integer(-1)) << "damaged" << "";
    // A one followed by eight zero bytes is 2^64, which needs nine bytes. Cut down to 64 bits it
    // would read as 0, so the value must be rejected while reading, not compared after being
    // shortened.
    QTest::newRow("MAC iterations 2^64")
        << withMacIterations(der::integerBytes(QByteArray("\x01", 1) + QByteArray(8, '\0'))) << "damaged" << "";
    QTest::newRow("key under PBES1 with 2^31-1 iterations")
        << file({certSafe,
                 craft::dataSafe(craft::safeContents({craft::shroudedKeyBag(sealedWith(craft::pbes1Algorithm(maxInt)))}))})
        << "unsupported" << "2147483647";
    QTest::newRow("key under PBES2 with 2^31-1 iterations")
        << file({certSafe,
                 craft::dataSafe(craft::safeContents({craft::shroudedKeyBag(sealedWith(craft::pbes2Algorithm(maxInt)))}))})
        << "unsupported" << "2147483647";
    // Here the limit must hold for the safe as a whole, before the key in the second safe is
    // looked at.
    QTest::newRow("encrypted safe with 2^31-1 iterations")
        << file({craft::encryptedSafe(craft::pbes1Algorithm(maxInt), QByteArray(64, '\x44')), keySafe()})
        << "unsupported" << "2147483647";
    {
        // Each count is allowed; together they would take many minutes.
        QList<QByteArray> keys;
        // 25 times 9,000,000 is 225,000,000 iterations, over the 100,000,000 that the reason has
        // to name. The total must therefore be added up across the bags.
        for (int i = 0; i < 25; ++i)
            keys << craft::shroudedKeyBag(sealedWith(craft::pbes1Algorithm(der::integer(9000000))));
        QTest::newRow("25 keys at 9,000,000 iterations each")
            << file({certSafe, craft::dataSafe(craft::safeContents(keys))}) << "unsupported" << "100000000";
    }

    // Nesting.
    QTest::newRow("safe contents nested 40 deep")
        << file({certSafe, craft::dataSafe(nested(40, craft::shroudedKeyBag(m_sealedKey)))}) << "unsupported" << "16";
    QTest::newRow("safe contents nested 1,000 deep")
        << file({certSafe, craft::dataSafe(nested(1000, craft::shroudedKeyBag(m_sealedKey)))}) << "unsupported" << "16";
    QTest::newRow("safe contents nested 100,000 deep, in BER")
        << file({certSafe, craft::dataSafe(nestedIndefinite(100000, craft::shroudedKeyBag(m_sealedKey)))})
        << "unsupported" << "16";
    // Together with the next row this sets the limit from both sides: 20 levels are refused naming
    // 16, and exactly 16 are still changed.
    QTest::newRow("safe contents nested 20 deep, in BER")
        << file({certSafe, craft::dataSafe(nestedIndefinite(20, craft::shroudedKeyBag(m_sealedKey)))})
        << "unsupported" << "16";
    QTest::newRow("safe contents nested 16 deep, in BER")
        << file({certSafe, craft::dataSafe(nestedIndefinite(16, craft::shroudedKeyBag(m_sealedKey)))})
        << "changed" << "";

    // Lengths that claim gigabytes.
    {
        QByteArray claimsGigabytes = reference;
        // The low seven bits of the second byte tell how many length bytes follow it: 0x82 means
        // two, so the header is 4 bytes long. This holds for the long form, which a file of more
        // than 127 bytes uses.
        const int header = 2 + (uchar(reference.at(1)) & 0x7f);
        // The new header claims 0x7fffffff bytes, one less than 2 GiB, while the content behind it
        // stays as short as before.
        claimsGigabytes.replace(0, header, QByteArray("\x30\x84\x7f\xff\xff\xff", 6));
        QTest::newRow("file claims 2 GiB") << claimsGigabytes << "damaged" << "";
    }
    {
        const QByteArray authSafe = craft::authenticatedSafe({certSafe, keySafe()});
        // The false length sits on the inner string, with far fewer bytes behind it than claimed.
        // A reader that reserves room by the claimed length would fail the memory check.
        const QByteArray lyingContent = der::sequence(
            {der::oid("1.2.840.113549.1.7.1"), der::explicitTag(0, der::tlvClaiming(0x04, 4ULL << 30, authSafe))});
        QTest::newRow("authenticated safe claims 4 GiB")
            << der::sequence({der::integer(3), lyingContent,
                              craft::macData(QByteArray(20, '\x11'), QByteArray(8, '\x22'), der::integer(1))})
            << "damaged" << "";
        // The string itself has no stated length, being sent in chunks up to the two zero bytes,
        // so the lie is in the one chunk it contains and has to be caught while the chunks are
        // joined.
        const QByteArray chunked = der::sequence(
            {der::oid("1.2.840.113549.1.7.1"),
             der::explicitTag(0, QByteArray("\x24\x80", 2) + der::tlvClaiming(0x04, 0xffffffffULL, authSafe)
                                     + QByteArray(2, '\0'))});
        QTest::newRow("BER chunk claims 4 GiB")
            << der::sequence({der::integer(3), chunked,
                              craft::macData(QByteArray(20, '\x11'), QByteArray(8, '\x22'), der::integer(1))})
            << "damaged" << "";
        // The safes are intact this time and the false length is in the MAC's salt, which is read
        // before the password can be checked.
        QTest::newRow("MAC salt claims 1 GiB")
            << craft::pfxWithMacData(authSafe, der::sequence({der::sequence({der::sequence({der::oid("1.3.14.3.2.26"),
                                                                                             der::null()}),
                                                                              der::octetString(QByteArray(20, 'm'))}),
                                                              der::tlvClaiming(0x04, 1ULL << 30, "salt"),
                                                              der::integer(1)}))
            << "damaged" << "";
        // The MacData is read before what follows the PFX: one that cannot be
        // read is told as damage, not as the bytes after it.
        QTest::newRow("MAC salt an INTEGER, then a byte after the file")
            << craft::pfxWithMacData(authSafe, der::sequence({der::sequence({der::sequence({der::oid("1.3.14.3.2.26"),
                                                                                             der::null()}),
                                                                              der::octetString(QByteArray(20, 'm'))}),
                                                              der::integer(8), der::integer(1)}))
                   + QByteArray("\x01", 1)
            << "damaged" << "";
    }
    {
        // Two layers down, inside a certificate bag. The MAC made by file() covers these bytes as
        // they stand, so the check of the password succeeds and the damage must be found on
        // parsing the bag.
        const QByteArray certValue = der::sequence(
            {der::oid("1.2.840.113549.1.9.22.1"), der::explicitTag(0, der::tlvClaiming(0x04, 1ULL << 40, cert))});
        const QByteArray bag = der::sequence({der::oid("1.2.840.113549.1.12.10.1.3"), der::explicitTag(0, certValue)});
        QTest::newRow("certificate claims 1 TiB") << file({craft::dataSafe(craft::safeContents({bag})), keySafe()})
                                                  << "damaged" << "";
        // With a length of 2^64-1 an end computed as start plus length would wrap around to a
        // small number, so this row needs a comparison with the bytes that remain.
        const QByteArray eightByteLength = der::sequence(
            {der::oid("1.2.840.113549.1.9.22.1"), der::explicitTag(0, '\x04' + lyingLength(8) + cert)});
        const QByteArray bag8 =
            der::sequence({der::oid("1.2.840.113549.1.12.10.1.3"), der::explicitTag(0, eightByteLength)});
        QTest::newRow("certificate claims 2^64-1 bytes")
            << file({craft::dataSafe(craft::safeContents({bag8})), keySafe()}) << "damaged" << "";
    }
    {
        // BER strings in chunks: OCTET STRING chunks are joined, any other
        // chunk makes the file damaged rather than silently rewritten.
        auto withValue = [&](const QByteArray &value) {
            const QByteArray attribute = craft::attribute("1.3.6.1.4.1.55555.3", {value});
            return file({craft::dataSafe(craft::safeContents({craft::certificateBag(cert, {attribute})})), keySafe()});
        };
        // The literals are split because "\x02ab" would be read as one long hexadecimal escape.
        // The length is passed along because the end mark consists of zero bytes, at which a plain
        // C string would stop.
        QTest::newRow("string in BER chunks")
            << withValue(QByteArray("\x33\x80\x04\x02" "ab" "\x04\x03" "cde" "\x00\x00", 13)) << "changed" << "";
        QTest::newRow("string in chunks of other types")
            << withValue(QByteArray("\x33\x80\x04\x02" "ab" "\x02\x01\x05\x00\x00", 12)) << "damaged" << "";
    }
    // The outer header still states the full length, with half of the bytes there to back it.
    QTest::newRow("file cut in half") << reference.left(reference.size() / 2) << "damaged" << "";
}

// An accepted file is checked for losses and the function returns; what follows that branch deals
// with refusals alone. A row with the wrong kind of outcome fails in either branch, with the
// reason printed if there is one.
void TestHostileStructure::boundedAndClear()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    QFETCH(QString, figure);

    // Both readings are of the peak, so memory that reprotect takes and releases again still
    // counts. The second is taken before inspectPkcs12 runs, whose own use must not be charged to
    // the change.
    const qint64 peakBefore = peakResidentBytes();
    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(input, currentPassword(), newPassword(), output);
    const qint64 growth = peakResidentBytes() - peakBefore;
    // The shift by 20 bits turns bytes into MiB for the message.
    QVERIFY2(growth <= allowedGrowth, qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(growth >> 20)));

    if (status.isOk()) {
        QVERIFY2(expected == "changed", "a hostile file was accepted");
        // The input is inspected with the old password and the output with the new one; any
        // difference that a change of password does not explain comes back as text.
        const P12Info before = inspectPkcs12(input, utf8Password(currentPassword()));
        QVERIFY2(openFailure(before).isEmpty(), qPrintable(openFailure(before)));
        const QString problem = changeProblem(before, output, utf8Password(newPassword()));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        return;
    }
    // Not const, because the last check strips this string in place; anything that needs the
    // readable text must come before that.
    QString error = status.message();
    QVERIFY2(expected != "changed", qPrintable(error));
    // A refusal must not hand over part of a file that a caller might then save.
    QVERIFY(output.isEmpty());
    QVERIFY(!error.isEmpty());
    QVERIFY2(secretLeakIn(error).isEmpty(), qPrintable(secretLeakIn(error)));
    if (expected == "damaged")
        QCOMPARE(error, damaged);
    if (expected == "unsupported") {
        QVERIFY2(error.startsWith(unsupportedPrefix), qPrintable(error));
        // Taking out all but the digits makes the check independent of how the figure is grouped:
        // 100.000.000 becomes 100000000. The digits of the whole reason run together, so the
        // figure is searched for and not compared.
        QVERIFY2(error.remove(QRegularExpression("[^0-9]")).contains(figure), "the reason does not name the figure");
    }
}

QTEST_GUILESS_MAIN(TestHostileStructure)
#include "tst_hostilestructure.moc"
