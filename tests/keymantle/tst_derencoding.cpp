/*
 * Checks normalizeToDer(), which rewrites BER as DER: definite lengths in their shortest form and
 * strings joined from their chunks. Qt Test calls each function ending in _data first and then
 * runs the test of the same name once for each row. The rows cover the conversion itself,
 * malformed input that must be refused, and the nesting limit, which is strict by default and can
 * be raised by the caller.
 */
#include <QtTest>

#include <keymantle/private/derencoding_p.h>

class TestDerEncoding : public QObject
{
    Q_OBJECT

private slots:
    void rewritesBerAsDer_data()
    {
        QTest::addColumn<QByteArray>("ber");
        QTest::addColumn<QByteArray>("der");
        QTest::newRow("already DER") << QByteArray::fromHex("300602010104015a") << QByteArray::fromHex("300602010104015a");
        // Both 80 lengths become real ones, 05 and 03, and the two end-of-contents marks vanish.
        QTest::newRow("indefinite lengths") << QByteArray::fromHex("3080a08004015a00000000")
                                            << QByteArray::fromHex("3005a00304015a");
        // Tag 24 is an OCTET STRING in chunks, and one chunk is itself chunked. The pieces 61, 62
        // and 63 join into a single primitive string, so the tag becomes 04.
        QTest::newRow("chunked OCTET STRING, nested chunks") << QByteArray::fromHex("2480040161248004016204016300000000")
                                                             << QByteArray::fromHex("0403616263");
        QTest::newRow("long-form length where short fits") << QByteArray::fromHex("0481025a5a")
                                                           << QByteArray::fromHex("04025a5a");
        // DER would sort these two members; the writer's order must survive.
        QTest::newRow("unsorted SET OF stays in order") << QByteArray::fromHex("3180020102020101" "0000")
                                                        << QByteArray::fromHex("3106020102020101");
        // Chunks are joined for other string types too: 3e becomes 1e and the two characters
        // follow each other.
        QTest::newRow("chunked BMPString") << QByteArray::fromHex("3e801e0200411e02004200 00")
                                           << QByteArray::fromHex("1e0400410042");
    }

    void rewritesBerAsDer()
    {
        QFETCH(QByteArray, ber);
        QFETCH(QByteArray, der);
        keymantle::SecretBytes out;
        QVERIFY(keymantle::normalizeToDer(reinterpret_cast<const unsigned char *>(ber.constData()),
                                          std::size_t(ber.size()), out));
        QCOMPARE(out.toByteArray().toHex(), der.toHex());
    }

    void refusesMalformedInput_data()
    {
        QTest::addColumn<QByteArray>("ber");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("length past the end") << QByteArray::fromHex("300a0201");
        QTest::newRow("indefinite without end-of-contents") << QByteArray::fromHex("30800201 01");
        // Only a constructed element may have an indefinite length, since a primitive one could
        // not tell its end mark from content.
        QTest::newRow("indefinite primitive") << QByteArray::fromHex("04800000");
        QTest::newRow("stray end-of-contents") << QByteArray::fromHex("0000");
        // Two complete NULLs: the input must be one element and nothing after it.
        QTest::newRow("trailing bytes") << QByteArray::fromHex("05000500");
        QTest::newRow("nesting bomb") << QByteArray(2000, '\x30').replace(1, 1, "\x80");
        QByteArray deep;
        for (int i = 0; i < 200; ++i)
            deep += QByteArray::fromHex("3080");
        // The 400 zeros close all 200 levels, so this input is well formed and only its depth gets
        // it refused.
        QTest::newRow("two hundred indefinite levels") << deep + QByteArray(400, '\0');
    }

    // A layer of a file may nest far deeper than the generic limit: its
    // walk, not the conversion, says how deep is too deep.
    void rewritesDeepLayersWithinTheirLimit_data()
    {
        QTest::addColumn<int>("levels");
        QTest::newRow("two hundred levels") << 200;
        QTest::newRow("twenty thousand levels") << 20000;
    }

    void rewritesDeepLayersWithinTheirLimit()
    {
        QFETCH(int, levels);
        const QByteArray innermost = QByteArray::fromHex("0500");
        // Each level opens with 30 80 and needs two zero octets to close, all of which gather
        // after the innermost NULL.
        const QByteArray ber = QByteArray::fromHex("3080").repeated(levels) + innermost
            + QByteArray(2 * levels, '\0');
        // The expected DER grows from the inside out, because each length depends on the finished
        // size of what it wraps.
        QByteArray der = innermost;
        for (int i = 0; i < levels; ++i) {
            QByteArray length;
            // Collects the size's octets, highest first: 300 gives 01 2c.
            for (int size = der.size(); size > 0; size >>= 8)
                length.prepend(char(size & 0xff));
            // From 128 on, a leading octet tells how many length octets follow, so 300 becomes 82
            // 01 2c; smaller sizes stay as one octet.
            if (der.size() >= 0x80)
                length.prepend(char(0x80 | length.size()));
            der = '\x30' + length + der;
        }
        keymantle::SecretBytes out;
        QVERIFY(keymantle::normalizeToDer(reinterpret_cast<const unsigned char *>(ber.constData()),
                                          std::size_t(ber.size()), out, keymantle::kMaxLayerDepth));
        QVERIFY(out.toByteArray() == der);
        // The same bytes must fail under the default limit, even with only 200 levels, so the
        // larger limit has to be asked for.
        QVERIFY(!keymantle::normalizeToDer(reinterpret_cast<const unsigned char *>(ber.constData()),
                                           std::size_t(ber.size()), out));
    }

    void refusesMalformedInput()
    {
        QFETCH(QByteArray, ber);
        keymantle::SecretBytes out;
        QVERIFY(!keymantle::normalizeToDer(reinterpret_cast<const unsigned char *>(ber.constData()),
                                           std::size_t(ber.size()), out));
        // A refusal must not leave part of a conversion in the output.
        QVERIFY(out.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDerEncoding)
#include "tst_derencoding.moc"
