/*
 * Decodes an ICO file in two steps: the 6-byte header gives the number of images, then one 16-byte
 * directory entry per image tells where its bytes lie. Sizes are checked before the reads they
 * guard, and the image bytes are copied out undecoded.
 */
#include "support/icofile.h"

namespace testsupport {

quint16 littleEndian16(const QByteArray &bytes, int offset)
{
    // The casts to quint8 stop a byte of 0x80 or more from being sign-extended over the other
    // half. The caller must make sure that offset + 1 is inside the array.
    return quint16(quint8(bytes.at(offset)) | quint8(bytes.at(offset + 1)) << 8);
}

quint32 littleEndian32(const QByteArray &bytes, int offset)
{
    return quint32(littleEndian16(bytes, offset)) | quint32(littleEndian16(bytes, offset + 2)) << 16;
}

// error is written only on failure and never cleared, so the caller has to pass it in empty.
QVector<IcoEntry> readIco(const QByteArray &file, QString &error)
{
    QVector<IcoEntry> entries;
    if (file.size() < 6) {
        error = QStringLiteral("shorter than an ICO header");
        return entries;
    }
    if (littleEndian16(file, 0) != 0 || littleEndian16(file, 2) != 1) {
        error = QStringLiteral("not an icon (reserved %1, type %2)")
                    .arg(littleEndian16(file, 0))
                    .arg(littleEndian16(file, 2));
        return entries;
    }
    const int count = littleEndian16(file, 4);
    // Once this holds, the loop can read whole entries: two images need 6 + 32 = 38 bytes.
    if (file.size() < 6 + 16 * count) {
        error = QStringLiteral("directory runs past the end");
        return entries;
    }
    for (int i = 0; i < count; ++i) {
        const int at = 6 + 16 * i;
        IcoEntry entry;
        entry.width = quint8(file.at(at));
        entry.height = quint8(file.at(at + 1));
        entry.colourCount = quint8(file.at(at + 2));
        entry.reserved = quint8(file.at(at + 3));
        entry.planes = littleEndian16(file, at + 4);
        entry.bitCount = littleEndian16(file, at + 6);
        entry.bytes = littleEndian32(file, at + 8);
        entry.offset = littleEndian32(file, at + 12);
        // Added in 64 bits, because in 32 an offset of 0xffffffff with 2 bytes would wrap round to
        // 1 and pass.
        if (quint64(entry.offset) + entry.bytes > quint64(file.size())) {
            error = QStringLiteral("image %1 runs past the end").arg(i + 1);
            // One bad entry discards those already read, so no partial list is returned.
            return QVector<IcoEntry>();
        }
        entry.image = file.mid(int(entry.offset), int(entry.bytes));
        entries.append(entry);
    }
    return entries;
}

} // namespace testsupport
