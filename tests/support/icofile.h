#ifndef ORVEK_TESTSUPPORT_ICOFILE_H
#define ORVEK_TESTSUPPORT_ICOFILE_H

#include <QByteArray>
#include <QString>
#include <QVector>

namespace testsupport {

// One image of an ICO file as its directory describes it.
struct IcoEntry
{
    int width = 0;       // as stored: 0 stands for 256
    int height = 0;
    int colourCount = 0;
    int reserved = 0;
    int planes = 0;
    int bitCount = 0;
    quint32 bytes = 0;
    quint32 offset = 0;
    QByteArray image;    // the bytes the entry points at
};

// Reads an ICO file's header and directory; an empty error means success.
QVector<IcoEntry> readIco(const QByteArray &file, QString &error);

// Reads a little-endian value at offset.
quint32 littleEndian32(const QByteArray &bytes, int offset);
quint16 littleEndian16(const QByteArray &bytes, int offset);

} // namespace testsupport

#endif
