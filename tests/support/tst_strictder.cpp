/*
 * Runs a table of hex-encoded elements through derViolation and compares the text it returns with
 * the expected one. Each row carries the bytes, the name of a rule set and the fault, where an
 * empty fault means the bytes must be accepted. rulesNamed turns the name into a DerRules just
 * before the call. Valid encodings come first, then broken ones under all rules, then rows that
 * relax a rule or look into OCTET STRINGs.
 */
#include <QtTest>

#include "support/strictder.h"

namespace {

// Starts from the strict setting and changes one flag for a name it knows: "any values" clears
// canonicalValues, while sortedSets stays true and intoOctetStrings false. "all" is not tested
// for; it matches no comparison and so keeps both checks on, and a misspelt name would do the same
// without a warning.
DerRules rulesNamed(const QString &name)
{
    DerRules rules;
    rules.canonicalValues = name != QLatin1String("any values");
    rules.sortedSets = name != QLatin1String("any set order");
    rules.intoOctetStrings = name == QLatin1String("into octet strings");
    return rules;
}

} // namespace

// The independent DER check tells DER from BER (and from what no rule
// allows), naming the rule and the offset of the element that breaks it, so
// that a test relying on it fails for the right reason.
class TestStrictDer : public QObject
{
    Q_OBJECT

private slots:
    void tellsDerFromBer_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("fault");
        const QString all = QStringLiteral("all");
        // Stays empty, the expected result for bytes that break no rule.
        const QString der;

        QTest::newRow("INTEGER 0") << QByteArray("020100") << all << der;
        // The leading 00 is required here, since 80 alone is -128, as the next row shows.
        QTest::newRow("INTEGER 128 needs its zero") << QByteArray("02020080") << all << der;
        QTest::newRow("INTEGER -128") << QByteArray("020180") << all << der;
        QTest::newRow("BOOLEAN true") << QByteArray("0101ff") << all << der;
        QTest::newRow("SEQUENCE of INTEGER and OID") << QByteArray("30080201050603 2a8648") << all << der;
        // 128 is the first length that does not fit the short form. The 256 hex digits make 128
        // zero octets.
        QTest::newRow("length 128 in the long form") << QByteArray("048180" + QByteArray(256, '0')) << all << der;
        QTest::newRow("SET OF in order") << QByteArray("3106020101020102") << all << der;
        // The elements 04 01 01 and 04 02 01 00 already differ in their second octet, 01 against
        // 02, so the shorter one sorts first.
        QTest::newRow("SET OF, the shorter padded") << QByteArray("31070401010402 0100") << all << der;
        QTest::newRow("SET in tag order") << QByteArray("31060201010401aa") << all << der;
        // 31 is the lowest tag number that needs the long form, so 1f follows in an octet of its
        // own.
        QTest::newRow("context tag 31") << QByteArray("9f1f00") << all << der;
        // The first content octet, 04, counts the unused bits; the low four bits of f0 are zero.
        // The f1 row further down sets one of them.
        QTest::newRow("BIT STRING, four unused zero bits") << QByteArray("030204f0") << all << der;
        // The length octet is written by hand and must match the text: 13 characters give 0d.
        // Changing a time string means changing it too.
        QTest::newRow("UTCTime") << QByteArray("170d" + QByteArray("261231120000Z").toHex()) << all << der;
        QTest::newRow("GeneralizedTime with a fraction")
            << QByteArray("1811" + QByteArray("20261231120000.5Z").toHex()) << all << der;

        QTest::newRow("indefinite length") << QByteArray("3080020101 0000") << all
                                           << QStringLiteral("indefinite length at offset 0");
        QTest::newRow("long form for a short length") << QByteArray("0481050102030405") << all
                                                      << QStringLiteral("long form for a short length at offset 0");
        // 82 announces two length octets, 00 80, where 81 80 would say the same 128.
        QTest::newRow("length with a leading zero") << QByteArray("04820080" + QByteArray(256, '0')) << all
                                                    << QStringLiteral("length with a leading zero octet at offset 0");
        QTest::newRow("small tag number in the long form") << QByteArray("1f020100") << all
                                                           << QStringLiteral("small tag number in the long form at offset 0");
        QTest::newRow("tag number with a leading zero group") << QByteArray("9f801f00") << all
                                                              << QStringLiteral("tag number with a leading zero group at offset 0");
        QTest::newRow("constructed OCTET STRING") << QByteArray("24060401aa0401bb") << all
                                                  << QStringLiteral("constructed encoding of a primitive type at offset 0");
        QTest::newRow("constructed INTEGER") << QByteArray("2203020101") << all
                                             << QStringLiteral("constructed encoding of a primitive type at offset 0");
        QTest::newRow("primitive SEQUENCE") << QByteArray("1000") << all
                                            << QStringLiteral("primitive SEQUENCE or SET at offset 0");
        // The offset counts from the start of the whole input, not of the enclosing element: a0 04
        // takes octets 0 and 1, so the INTEGER starts at 2.
        QTest::newRow("INTEGER with a needless zero, inside a tag") << QByteArray("a00402020001") << all
                                                                    << QStringLiteral("INTEGER in more octets than it needs at offset 2");
        QTest::newRow("INTEGER with a needless FF") << QByteArray("0202ff80") << all
                                                    << QStringLiteral("INTEGER in more octets than it needs at offset 0");
        QTest::newRow("BOOLEAN true as 01") << QByteArray("010101") << all
                                            << QStringLiteral("BOOLEAN true other than FF at offset 0");
        QTest::newRow("NULL with content") << QByteArray("050100") << all << QStringLiteral("NULL with content at offset 0");
        QTest::newRow("BIT STRING, unused bits set") << QByteArray("030204f1") << all
                                                     << QStringLiteral("BIT STRING whose unused bits are not zero at offset 0");
        // 80 opens the second arc with a group of seven zero bits, which adds nothing to its
        // value.
        QTest::newRow("OID arc with a leading zero group") << QByteArray("06032a8001") << all
                                                           << QStringLiteral("OBJECT IDENTIFIER arc with a leading zero group at offset 0");
        // The fault is placed at the element that sorts below the one before it: the header takes
        // two octets and the first INTEGER three, hence 5.
        QTest::newRow("SET OF out of order") << QByteArray("3106020102020101") << all
                                             << QStringLiteral("SET OF not in ascending order at offset 5");
        QTest::newRow("SET OF, the longer first") << QByteArray("310704020101040101") << all
                                                  << QStringLiteral("SET OF not in ascending order at offset 6");
        // With differing tags the order goes by tag, so INTEGER (02) after OCTET STRING (04) is
        // the fault, whatever the contents.
        QTest::newRow("SET out of tag order") << QByteArray("31060401aa020101") << all
                                              << QStringLiteral("SET not in ascending tag order at offset 5");
        QTest::newRow("UTCTime with an offset") << QByteArray("1711" + QByteArray("261231120000+0100").toHex()) << all
                                                << QStringLiteral("UTCTime not as YYMMDDHHMMSSZ at offset 0");
        QTest::newRow("UTCTime without seconds") << QByteArray("170b" + QByteArray("2612311200Z").toHex()) << all
                                                 << QStringLiteral("UTCTime not as YYMMDDHHMMSSZ at offset 0");
        QTest::newRow("GeneralizedTime, a trailing zero") << QByteArray("1812" + QByteArray("20261231120000.50Z").toHex())
                                                          << all
                                                          << QStringLiteral("GeneralizedTime not in its DER form at offset 0");
        QTest::newRow("end-of-contents alone") << QByteArray("0000") << all
                                               << QStringLiteral("end-of-contents outside an indefinite length at offset 0");
        QTest::newRow("bytes after the element") << QByteArray("02010100") << all
                                                 << QStringLiteral("bytes after the element at offset 3");
        // The SEQUENCE holds four octets. The INTEGER claims three of content, but only two remain
        // after its own header.
        QTest::newRow("length beyond its container") << QByteArray("300402030101") << all
                                                     << QStringLiteral("length beyond its container at offset 2");
        QTest::newRow("nothing") << QByteArray() << all << QStringLiteral("element missing at offset 0");

        // Each rule that can be left out is left out alone; the rest still hold.
        QTest::newRow("BOOLEAN 01, any values") << QByteArray("010101") << QStringLiteral("any values") << der;
        // Relaxing the values does not relax the form of lengths, so this still fails.
        QTest::newRow("indefinite length, any values") << QByteArray("3080020101 0000") << QStringLiteral("any values")
                                                       << QStringLiteral("indefinite length at offset 0");
        QTest::newRow("SET OF out of order, any set order") << QByteArray("3106020102020101")
                                                            << QStringLiteral("any set order") << der;
        // Used by two rows with different rules: the same bytes pass while the OCTET STRING is
        // opaque and fail at offset 2, where its content starts, once it is looked into.
        const QByteArray berInside("0407 3080020101 0000");
        QTest::newRow("BER in an OCTET STRING") << berInside << all << der;
        QTest::newRow("BER in an OCTET STRING, looked into") << berInside << QStringLiteral("into octet strings")
                                                             << QStringLiteral("indefinite length at offset 2");
        QTest::newRow("DER in an OCTET STRING, looked into") << QByteArray("0405 3003020101")
                                                             << QStringLiteral("into octet strings") << der;
        // The content begins like a BOOLEAN of length zero, yet is expected to pass: octets that
        // merely resemble an element must not be reported.
        QTest::newRow("zeros in an OCTET STRING, looked into")
            << QByteArray("0406 01000000 0000") << QStringLiteral("into octet strings") << der;
        // ff announces a long-form tag number and each further ff says that more follows, so no
        // element can be read. That is no fault inside an OCTET STRING.
        QTest::newRow("bytes that are not ASN.1 in an OCTET STRING, looked into")
            << QByteArray("0403 ffffff") << QStringLiteral("into octet strings") << der;
    }

    void tellsDerFromBer()
    {
        // The names and types fetched must match the columns added in the _data function, which Qt
        // Test runs first.
        QFETCH(QByteArray, hex);
        QFETCH(QString, rules);
        QFETCH(QString, fault);
        // Spaces only group the digits in the table and are dropped before decoding. The whole
        // text is compared, so a right rule at a wrong offset fails too.
        QCOMPARE(derViolation(QByteArray::fromHex(hex.replace(' ', "")), rulesNamed(rules)), fault);
    }
};

// Guiless, as the test needs no display. The moc file is included below because the Q_OBJECT class
// is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestStrictDer)
#include "tst_strictder.moc"
