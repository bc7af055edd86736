/*
 * Builds DER from the inside out: callers encode the inner elements first, and sequence, set and
 * explicitTag wrap those bytes without looking into them. Except for null, which is a fixed pair
 * of bytes, elements pass through tlvClaiming, which joins tag, length and content. tlv gives it
 * the true size, while a direct caller may claim any other.
 */
#include "support/derwriter.h"

#include <QStringList>

namespace der {

QByteArray length(quint64 value)
{
    // Below 128 the length is its own single byte. From there on a count byte comes first, then
    // the value in big-endian order: 300 becomes 82 01 2c.
    if (value < 0x80)
        return QByteArray(1, char(value));
    QByteArray bytes;
    for (; value; value >>= 8)
        bytes.prepend(char(value & 0xff));
    return char(0x80 | bytes.size()) + bytes;
}

QByteArray tlv(quint8 tag, const QByteArray &content)
{
    return tlvClaiming(tag, quint64(content.size()), content);
}

QByteArray tlvClaiming(quint8 tag, quint64 claimedLength, const QByteArray &content)
{
    return char(tag) + length(claimedLength) + content;
}

namespace {
QByteArray concatenated(const QList<QByteArray> &items)
{
    QByteArray all;
    for (const QByteArray &item : items)
        all += item;
    return all;
}
} // namespace

QByteArray sequence(const QList<QByteArray> &items) { return tlv(0x30, concatenated(items)); }

// Items stay in the order given, so a caller that wants DER's SET OF order has to sort them first.
QByteArray set(const QList<QByteArray> &items) { return tlv(0x31, concatenated(items)); }

QByteArray explicitTag(int number, const QByteArray &content) { return tlv(quint8(0xa0 | number), content); }

QByteArray implicitPrimitive(int number, const QByteArray &content) { return tlv(quint8(0x80 | number), content); }

QByteArray oid(const char *dotted)
{
    const QStringList arcs = QString::fromLatin1(dotted).split('.');
    QList<quint64> values;
    for (const QString &arc : arcs)
        values << arc.toULongLong();
    QByteArray body;
    auto base128 = [&body](quint64 v) {
        // Seven bits go in each byte, highest group first, and all but the last byte carry the top
        // bit: 840 becomes 86 48.
        QByteArray chunk(1, char(v & 0x7f));
        for (v >>= 7; v; v >>= 7)
            chunk.prepend(char(0x80 | (v & 0x7f)));
        body += chunk;
    };
    // The first two arcs share one number, so dotted must have at least two: 1.2 becomes 42 (2a).
    base128(values.at(0) * 40 + values.at(1));
    for (int i = 2; i < values.size(); ++i)
        base128(values.at(i));
    return tlv(0x06, body);
}

QByteArray integer(qint64 value)
{
    // Starts from all eight bytes and trims: 128 keeps a zero in front (00 80) so as not to read
    // as negative, -1 shrinks to ff, and 0 keeps one byte.
    QByteArray bytes;
    for (int i = 7; i >= 0; --i)
        bytes += char((quint64(value) >> (8 * i)) & 0xff);
    // Minimal two's complement: drop leading bytes that only repeat the sign.
    while (bytes.size() > 1
           && ((bytes.at(0) == 0 && !(bytes.at(1) & 0x80)) || (bytes.at(0) == char(0xff) && (bytes.at(1) & 0x80))))
        bytes.remove(0, 1);
    return integerBytes(bytes);
}

QByteArray integerBytes(const QByteArray &twosComplement) { return tlv(0x02, twosComplement); }

QByteArray octetString(const QByteArray &bytes) { return tlv(0x04, bytes); }

QByteArray bmpString(const QString &text)
{
    QByteArray bytes;
    // Goes by UTF-16 unit, so a character outside the BMP is written as its two surrogates.
    for (const QChar c : text) {
        bytes += char(c.unicode() >> 8);
        bytes += char(c.unicode() & 0xff);
    }
    return tlv(0x1e, bytes);
}

QByteArray null() { return QByteArray("\x05\x00", 2); }

} // namespace der
