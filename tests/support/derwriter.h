#ifndef TESTS_SUPPORT_DERWRITER_H
#define TESTS_SUPPORT_DERWRITER_H

#include <QByteArray>
#include <QList>
#include <QString>

// A tiny DER writer for building PKCS#12 structures by hand in tests, including
// ones whose lengths lie.
namespace der {

QByteArray length(quint64 value);
QByteArray tlv(quint8 tag, const QByteArray &content);
QByteArray tlvClaiming(quint8 tag, quint64 claimedLength, const QByteArray &content);

QByteArray sequence(const QList<QByteArray> &items);
QByteArray set(const QList<QByteArray> &items);
QByteArray explicitTag(int number, const QByteArray &content);
QByteArray implicitPrimitive(int number, const QByteArray &content);

QByteArray oid(const char *dotted);
QByteArray integer(qint64 value);
QByteArray integerBytes(const QByteArray &twosComplement);
QByteArray octetString(const QByteArray &bytes);
QByteArray bmpString(const QString &text);
QByteArray null();

} // namespace der

#endif
