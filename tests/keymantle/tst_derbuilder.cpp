/*
 * Checks the library's DER writer against OpenSSL's own encoding, octet for octet. The helpers
 * produce the expected header or INTEGER with OpenSSL, and the tests build the same element
 * through appendDerHeader() or a DerBuilder. A builder appends to the SecretBytes it was given:
 * elements are opened, filled and closed from the inside out, and finish() then tells whether the
 * result is usable.
 */
#include <QtTest>

#include <climits>
#include <cstdint>

#include <openssl/asn1.h>

#include <keymantle/private/derbuilder_p.h>
#include <keymantle/private/opensslptr_p.h>

using keymantle::DerBuilder;
using keymantle::SecretBytes;

// addColumn and QFETCH need the type registered with Qt's meta-type system.
Q_DECLARE_METATYPE(int64_t)

namespace {

QByteArray bytes(const SecretBytes &buffer) { return buffer.toByteArray(); }

// The identifier and length octets as OpenSSL writes them.
QByteArray opensslHeader(bool constructed, int length, int tag, int tagClass)
{
    // The largest header here, with tag 16384 and a three-octet length, would take 8 octets, so 16
    // leave room. ASN1_put_object moves the cursor past what it wrote, which gives the size.
    unsigned char header[16];
    unsigned char *cursor = header;
    ASN1_put_object(&cursor, constructed ? 1 : 0, length, tag, tagClass);
    return QByteArray(reinterpret_cast<const char *>(header), int(cursor - header));
}

// A failure gives an empty array, which cannot equal a real INTEGER, as that takes at least three
// octets.
QByteArray opensslInteger(int64_t value)
{
    keymantle::Asn1IntegerPtr number(ASN1_INTEGER_new());
    unsigned char *der = nullptr;
    QByteArray out;
    if (number && ASN1_INTEGER_set_int64(number.get(), value) == 1) {
        const int length = i2d_ASN1_INTEGER(number.get(), &der);
        if (length > 0)
            out = QByteArray(reinterpret_cast<const char *>(der), length);
    }
    OPENSSL_free(der);
    return out;
}

} // namespace

class TestDerBuilder : public QObject
{
    Q_OBJECT

private slots:
    // Lengths around each step of X.690's short and long forms, with tags of one and of more octets.
    void writesTheShortestHeader_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("tag");
        QTest::addColumn<int>("tagClass");
        QTest::addColumn<bool>("constructed");
        // The length field grows at each of these steps: 127 is 7f, 128 is 81 80, 256 is 82 01 00
        // and 65536 is 83 01 00 00.
        for (const int length : {0, 1, 127, 128, 255, 256, 65535, 65536}) {
            QTest::addRow("SEQUENCE of %d", length) << length << int(V_ASN1_SEQUENCE) << int(V_ASN1_UNIVERSAL) << true;
            QTest::addRow("OCTET STRING of %d", length)
                << length << int(V_ASN1_OCTET_STRING) << int(V_ASN1_UNIVERSAL) << false;
        }
        // Tags up to 30 fit in the identifier octet; 31 needs one more octet, 128 two more and
        // 16384 three more.
        for (const int tag : {0, 30, 31, 127, 128, 16383, 16384})
            QTest::addRow("[%d] of 200", tag) << 200 << tag << int(V_ASN1_CONTEXT_SPECIFIC) << true;
        QTest::newRow("application class") << 3 << 5 << int(V_ASN1_APPLICATION) << false;
        QTest::newRow("private class") << 3 << 40 << int(V_ASN1_PRIVATE) << true;
    }

    void writesTheShortestHeader()
    {
        QFETCH(int, length);
        QFETCH(int, tag);
        QFETCH(int, tagClass);
        QFETCH(bool, constructed);
        const QByteArray content(length, '\x5a');
        const QByteArray expected = opensslHeader(constructed, length, tag, tagClass) + content;

        // First way: the length is known beforehand, so the header goes out complete and the
        // content follows.
        SecretBytes direct;
        QVERIFY(keymantle::appendDerHeader(direct, constructed, std::size_t(length), tag, tagClass));
        direct.append(reinterpret_cast<const unsigned char *>(content.constData()), std::size_t(length));
        QCOMPARE(bytes(direct), expected);

        // The length is not known when the element opens.
        SecretBytes built;
        DerBuilder builder(built);
        builder.open(tag, tagClass, constructed);
        builder.append(content);
        builder.close();
        QVERIFY(builder.finish());
        QCOMPARE(bytes(built), expected);
    }

    // Each close moves what it holds up by the octets its length needs: the
    // lengths around take the inner ones' growth into account.
    void fixesLengthsOfNestedElements_data()
    {
        QTest::addColumn<int>("innerLength");
        // With 124 octets the OCTET STRING takes 126 and the tagged element 128, so only the outer
        // SEQUENCE, with 132 inside, needs a long length. With 126 the tagged element holds 128
        // and needs one too. The values near 253 and 65533 do the same for the next steps.
        for (const int length : {0, 100, 124, 125, 126, 127, 250, 253, 254, 300, 65530, 65533, 70000})
            QTest::addRow("%d", length) << length;
    }

    void fixesLengthsOfNestedElements()
    {
        QFETCH(int, innerLength);
        // An ASN.1 NULL; the size is given because its second octet is zero and would end the
        // string early.
        const QByteArray prefix("\x05\x00", 2);
        const QByteArray content(innerLength, '\x33');
        const QByteArray octets = opensslHeader(false, innerLength, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL) + content;
        const QByteArray tagged = opensslHeader(true, octets.size(), 0, V_ASN1_CONTEXT_SPECIFIC) + octets;
        const QByteArray inner = prefix + tagged + prefix;
        const QByteArray expected = opensslHeader(true, inner.size(), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL) + inner;

        SecretBytes built;
        DerBuilder builder(built);
        builder.openSequence();
        builder.append(prefix);
        builder.openExplicit(0);
        builder.openOctetString();
        builder.append(content);
        builder.close();
        builder.close();
        // This second NULL lands correctly only if the closes before it left the end of the buffer
        // in the right place after moving the content.
        builder.append(prefix);
        builder.close();
        QVERIFY(builder.finish());
        QCOMPARE(bytes(built), expected);
    }

    void writesIntegersInTheFewestOctets_data()
    {
        QTest::addColumn<int64_t>("value");
        // The top bit is the sign, so 127 is 02 01 7f but 128 needs a leading zero, 02 02 00 80.
        // Likewise -128 fits in one octet, 80, and -129 takes two, ff 7f.
        for (const int64_t value : {int64_t(0), int64_t(1), int64_t(3), int64_t(127), int64_t(128), int64_t(255),
                                    int64_t(256), int64_t(32767), int64_t(32768), int64_t(-1), int64_t(-128),
                                    int64_t(-129), int64_t(-32768), int64_t(-32769), INT64_MAX, INT64_MIN})
            QTest::addRow("%lld", static_cast<long long>(value)) << value;
    }

    void writesIntegersInTheFewestOctets()
    {
        QFETCH(int64_t, value);
        SecretBytes built;
        DerBuilder builder(built);
        builder.integer(value);
        QVERIFY(builder.finish());
        QCOMPARE(bytes(built), opensslInteger(value));
    }

    void refusesWhatItCannotWrite()
    {
        SecretBytes out;
        // Content of INT_MAX octets plus any header would no longer fit in an int.
        QVERIFY(!keymantle::appendDerHeader(out, false, std::size_t(INT_MAX), V_ASN1_OCTET_STRING));
        QVERIFY(!keymantle::appendDerHeader(out, false, 1, -1));

        SecretBytes unclosed;
        DerBuilder open(unclosed);
        open.openSequence();
        // An element still open has no final length, so finish() must say no.
        QVERIFY(!open.finish());

        SecretBytes overclosed;
        DerBuilder extra(overclosed);
        extra.openSequence();
        extra.close();
        // One close too many has no element to act on; the error must last until finish() reports
        // it.
        extra.close();
        QVERIFY(!extra.finish());
    }
};

QTEST_GUILESS_MAIN(TestDerBuilder)
#include "tst_derbuilder.moc"
