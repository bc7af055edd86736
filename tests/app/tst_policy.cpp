/*
 * Runs one password check on a table of inputs, each paired with the verdict it must get. The data
 * slot fills the table, and Qt Test then calls the test slot once per row, which fetches the two
 * values by column name and compares the result with the expected one. Two helpers build the
 * strings, one from code points and one from UTF-8 literals. Many rows lack just one requirement,
 * so a wrong verdict points to a single rule.
 */
#include "mainwindow.h"

#include <QTest>

// The new-password policy, one case per row; texts are built from code points
// so that each row says exactly which characters it holds.
class PolicyTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this slot with the test by name plus the suffix _data, so both must be renamed
    // together.
    void isStrongPassword_data();
    void isStrongPassword();
};

static QString text(std::initializer_list<uint> codePoints)
{
    QString out;
    for (uint cp : codePoints) {
        // A QChar holds 16 bits, so a code point above 0xFFFF has to become two units: 0x1F600
        // turns into 0xD83D followed by 0xDE00. The ushort cast alone would cut it to 0xF600.
        if (QChar::requiresSurrogates(cp)) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(ushort(cp));
        }
    }
    return out;
}

static QString utf8(const char *s)
{
    return QString::fromUtf8(s);
}

void PolicyTest::isStrongPassword_data()
{
    // Column names and types must match the QFETCH calls in the test slot, and each row must
    // stream its values in this order.
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("strong");

    // Length in UTF-16 code units.
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("seven units with every kind") << utf8("Ab#1234") << false;
    QTest::newRow("eight units") << utf8("Ab#12345") << true;
    QTest::newRow("very long") << (QString(300, QLatin1Char('x')) + utf8("#9")) << true;
    // The mark adds a unit of length though it is neither letter, digit nor symbol: 7 + 1 reaches
    // the minimum of 8, while 6 + 1 in the next row does not.
    QTest::newRow("seven units plus a combining mark") << (utf8("Ab#1234") + text({0x0301})) << true;
    QTest::newRow("six units plus a combining mark") << (utf8("Ab#123") + text({0x0301})) << false;

    // Each requirement missing alone.
    QTest::newRow("no letter") << utf8("1234#%&*") << false;
    QTest::newRow("no digit") << utf8("Clave#segura") << false;
    QTest::newRow("no symbol") << utf8("Clave2024") << false;
    QTest::newRow("only symbols") << utf8("########") << false;
    QTest::newRow("underscore is no symbol") << utf8("Clave_2024_larga") << false;
    QTest::newRow("underscore beside a symbol") << utf8("Clave_2024-") << true;

    // What counts as a symbol.
    QTest::newRow("single space") << utf8("Clave 24") << true;
    QTest::newRow("hyphen") << utf8("Clave-24") << true;
    QTest::newRow("tab") << utf8("Clave24\t") << true;
    QTest::newRow("zero-width space (Cf)") << (utf8("Clave24") + text({0x200B})) << true;
    QTest::newRow("currency sign") << utf8("Clave24€") << true;
    QTest::newRow("inverted question mark") << utf8("¿Clave24") << true;

    // Letters of every letter category and script.
    QTest::newRow("only upper case") << utf8("CLAVE#24") << true;
    QTest::newRow("only lower case") << utf8("clave#24") << true;
    QTest::newRow("accented letters only") << utf8("ñé#12345") << true;
    QTest::newRow("Greek letters") << utf8("αβγδ#123") << true;
    QTest::newRow("Cyrillic letters") << utf8("пароль#1") << true;
    QTest::newRow("title case letter (Lt)") << (text({0x01C5}) + utf8("#123456")) << true;
    QTest::newRow("modifier letter (Lm)") << (text({0x02B0}) + utf8("#123456")) << true;
    QTest::newRow("other letter (Lo)") << utf8("密码#12345") << true;

    // Decimal digits of other scripts are digits; other numbers are not.
    QTest::newRow("Arabic-Indic digits") << (utf8("Clave#") + text({0x0663, 0x0664})) << true;
    QTest::newRow("Devanagari digits") << (utf8("Clave#") + text({0x0967, 0x0968})) << true;
    QTest::newRow("fullwidth digits") << (utf8("Clave#") + text({0xFF11, 0xFF12})) << true;
    QTest::newRow("superscript digit only (No)") << utf8("Clave#²³") << false;
    QTest::newRow("vulgar fraction only (No)") << utf8("Clave#½x") << false;
    QTest::newRow("Roman numeral only (Nl)") << (utf8("Clave#x") + text({0x216B})) << false;
    // Eight units with letters and digits, so the verdict hangs only on whether the superscript is
    // taken for a symbol.
    QTest::newRow("superscript is no symbol either") << utf8("Clave12²") << false;
    QTest::newRow("combining mark is no symbol") << (utf8("Clave12") + text({0x0301})) << false;
    QTest::newRow("combining mark is no letter") << (text({0x0301}) + utf8("#1234567")) << false;

    // Outside the Basic Multilingual Plane: two units, both symbols.
    QTest::newRow("emoji is a symbol") << (utf8("Clave12") + text({0x1F600})) << true;
    // Six units plus a surrogate pair make exactly 8; the next row has 5 + 2 = 7 and fails on
    // length alone.
    QTest::newRow("emoji counts two towards the length") << (utf8("Clav12") + text({0x1F600})) << true;
    QTest::newRow("emoji too short even so") << (utf8("Cla12") + text({0x1F600})) << false;
    QTest::newRow("mathematical letters are no letters")
        << (text({0x1D400, 0x1D401}) + utf8("12345#")) << false;
    // No ASCII symbol here: the surrogates supply it, and the plain "a" is the only letter.
    QTest::newRow("mathematical letters beside a letter")
        << (text({0x1D400, 0x1D401}) + utf8("a12345")) << true;
    QTest::newRow("mathematical digit is no digit") << (utf8("Clave#x") + text({0x1D7CF})) << false;
}

void PolicyTest::isStrongPassword()
{
    QFETCH(QString, password);
    QFETCH(bool, strong);

    MainWindow window;
    QCOMPARE(window.isStrongPassword(password), strong);
}

// Creates the application object before any slot runs; the moc include below is needed because the
// Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(PolicyTest)
#include "tst_policy.moc"
