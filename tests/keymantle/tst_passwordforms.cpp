/*
 * Checks how a password becomes bytes, and which encodings are tried for it. One test compares the
 * output of encodePassword with fixed bytes for a given encoding and form; the other compares the
 * list from passwordForms, where order matters. Together they pin down that the standard form
 * comes first and that a further form is listed only where it could give other bytes.
 */
#include <QtTest>

#include <keymantle/private/passwordforms_p.h>

using keymantle::PasswordEncoding;
using keymantle::PasswordForm;

// addColumn and QFETCH handle these types through Qt's meta-type system, which needs the
// declarations.
Q_DECLARE_METATYPE(PasswordEncoding)
Q_DECLARE_METATYPE(PasswordForm)
Q_DECLARE_METATYPE(std::vector<PasswordForm>)

class TestPasswordForms : public QObject
{
    Q_OBJECT

private slots:
    void encodesAsWritersDid_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<PasswordEncoding>("encoding");
        QTest::addColumn<PasswordForm>("form");
        // False means that the form cannot express the password; the bytes column is then not
        // compared.
        QTest::addColumn<bool>("applies");
        QTest::addColumn<QByteArray>("bytes");

        const auto bmp = PasswordEncoding::Bmp;
        const auto raw = PasswordEncoding::Raw;
        // RFC 7292 appendix B.1: big-endian UTF-16 with a two-byte terminator.
        QTest::newRow("BMP, ASCII") << "Beavis" << bmp << PasswordForm::Standard << true
                                    << QByteArray::fromHex("0042006500610076006900730000");
        QTest::newRow("BMP, empty is the terminator alone") << "" << bmp << PasswordForm::Standard << true
                                                            << QByteArray::fromHex("0000");
        // U+1F511 less 0x10000 is 0xF511: the upper ten bits, 0x3D, give D83D and the lower ten,
        // 0x111, give DD11.
        QTest::newRow("BMP, outside the BMP as a surrogate pair")
            << QStringLiteral("\U0001F511") << bmp << PasswordForm::Standard << true << QByteArray::fromHex("d83ddd110000");
        // Absent yields no bytes at all, whereas the empty password above yields the two zero
        // bytes of the terminator.
        QTest::newRow("BMP, no password at all") << "" << bmp << PasswordForm::Absent << true << QByteArray();
        QTest::newRow("BMP, absent needs an empty password") << "x" << bmp << PasswordForm::Absent << false
                                                             << QByteArray();
        // ñ is C3 B1 in UTF-8, and each byte is widened to two: 00C3 00B1, then the terminator.
        QTest::newRow("BMP, byte-wise UTF-8 of older OpenSSL") << QStringLiteral("ñ") << bmp
                                                               << PasswordForm::ByteWise << true
                                                               << QByteArray::fromHex("00c300b10000");
        QTest::newRow("raw, UTF-8") << QStringLiteral("ñ€") << raw << PasswordForm::Standard << true
                                    << QByteArray::fromHex("c3b1e282ac");
        // ö is the single byte F6 here; the raw encoding adds no terminator.
        QTest::newRow("raw, Latin-1") << QStringLiteral("Mötley") << raw << PasswordForm::Latin1 << true
                                      << QByteArray::fromHex("4df6746c6579");
        // The euro sign is U+20AC, above the FF where Latin-1 ends.
        QTest::newRow("raw, Latin-1 cannot hold the euro sign") << QStringLiteral("€") << raw
                                                                << PasswordForm::Latin1 << false << QByteArray();
    }

    void encodesAsWritersDid()
    {
        QFETCH(QString, password);
        QFETCH(PasswordEncoding, encoding);
        QFETCH(PasswordForm, form);
        QFETCH(bool, applies);
        QFETCH(QByteArray, bytes);
        keymantle::SecretBytes out;
        QCOMPARE(keymantle::encodePassword(password, encoding, form, out), applies);
        if (applies)
            QCOMPARE(out.toByteArray().toHex(), bytes.toHex());
    }

    void triesTheStandardFormFirstAndOnlyUsefulFallbacks_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<PasswordEncoding>("encoding");
        QTest::addColumn<std::vector<PasswordForm>>("expected");
        // For ASCII, byte-wise UTF-8 equals the standard form, so a second try would gain nothing.
        QTest::newRow("ASCII, BMP") << "clave" << PasswordEncoding::Bmp
                                    << std::vector<PasswordForm>{PasswordForm::Standard};
        QTest::newRow("empty, BMP") << "" << PasswordEncoding::Bmp
                                    << std::vector<PasswordForm>{PasswordForm::Standard, PasswordForm::Absent};
        QTest::newRow("non-ASCII, BMP") << QStringLiteral("año") << PasswordEncoding::Bmp
                                        << std::vector<PasswordForm>{PasswordForm::Standard, PasswordForm::ByteWise};
        QTest::newRow("ASCII, raw") << "clave" << PasswordEncoding::Raw
                                    << std::vector<PasswordForm>{PasswordForm::Standard};
        QTest::newRow("Latin-1 letters, raw") << QStringLiteral("año") << PasswordEncoding::Raw
                                              << std::vector<PasswordForm>{PasswordForm::Standard, PasswordForm::Latin1};
        // These characters lie beyond FF, so there is no Latin-1 form to fall back on.
        QTest::newRow("beyond Latin-1, raw") << QStringLiteral("日本") << PasswordEncoding::Raw
                                             << std::vector<PasswordForm>{PasswordForm::Standard};
    }

    void triesTheStandardFormFirstAndOnlyUsefulFallbacks()
    {
        QFETCH(QString, password);
        QFETCH(PasswordEncoding, encoding);
        QFETCH(std::vector<PasswordForm>, expected);
        // Vector equality covers length and order, so an extra or misplaced form fails.
        QVERIFY(keymantle::passwordForms(password, encoding) == expected);
    }
};

QTEST_GUILESS_MAIN(TestPasswordForms)
#include "tst_passwordforms.moc"
