/*
 * Checks the compiled-in icon and picture from the outside in: first the resource tree, then the
 * stored bytes, then the ICO and PNG structure, and last what Qt and the main window make of them.
 * The structure is read by readIco and by pngChunks, which relies on crc32 and bigEndian32, so a
 * file Qt would tolerate can still fail here. The tests share the one collection registered in the
 * process. The test that unregisters it therefore puts it back before its first check.
 */
#include "mainwindow.h"
#include "support/files.h"
#include "support/icofile.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QTest>

using namespace testsupport;

// The resource collection compiled into this test exactly as into the program.
class ResourcesTest : public QObject
{
    Q_OBJECT

private:
    // One chunk without its length and CRC, which pngChunks has already verified; type holds the
    // four letters.
    struct PngChunk
    {
        QByteArray type;
        QByteArray data;
    };
    static QVector<PngChunk> pngChunks(const QByteArray &png, QString &error);

private slots:
    void treeHoldsExactlyTheTwoFiles();
    void filesAreStoredUncompressed_data();
    void filesAreStoredUncompressed();
    void icoDirectory_data();
    void icoDirectory();
    void icoImagesAreContiguous();
    void qtReadsEveryIcoImage();
    void keyPicture();
    void windowIconComesFromTheCollection();
};

static const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

// The CRC that PNG stores with a chunk, computed bit by bit without a table, which is fast enough
// for files of this size.
static quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        // The cast matters where char is signed: a byte such as 0x89 would otherwise widen to
        // 0xFFFFFF89 and spoil the upper bits.
        crc ^= quint8(byte);
        // The bracket 0u - (crc & 1u) is all ones when the bit about to be shifted out is 1 and
        // zero otherwise, so the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The caller has to make sure that four bytes exist from offset on. The bytes 00 00 00 CC give
// 204.
static quint32 bigEndian32(const QByteArray &bytes, int offset)
{
    // Going through quint8 avoids sign extension, and widening to quint32 before the shift keeps a
    // high first byte from overflowing a signed int.
    return quint32(quint8(bytes.at(offset))) << 24 | quint32(quint8(bytes.at(offset + 1))) << 16
        | quint32(quint8(bytes.at(offset + 2))) << 8 | quint32(quint8(bytes.at(offset + 3)));
}

// Splits a PNG into its chunks and stops at the first fault, returning those read so far. error is
// written only on a fault, so callers pass an empty string and test it first. Chunk order and the
// closing IEND are left to the callers, and a bare signature gives an empty list with no error.
QVector<ResourcesTest::PngChunk> ResourcesTest::pngChunks(const QByteArray &png, QString &error)
{
    QVector<PngChunk> chunks;
    if (!png.startsWith(pngSignature)) {
        error = QStringLiteral("no PNG signature");
        return chunks;
    }
    int at = pngSignature.size();
    // Twelve bytes is the smallest chunk: four each for length, type and CRC, with no data.
    while (at + 12 <= png.size()) {
        const quint32 length = bigEndian32(png, at);
        // The sum is made in 64 bits because length comes from the file: with 0xFFFFFFFF a 32-bit
        // sum would wrap and pass. Once this check holds, length fits the int casts below.
        if (quint64(at) + 12 + length > quint64(png.size())) {
            error = QStringLiteral("chunk runs past the end");
            return chunks;
        }
        // The CRC covers the type and the data but not the length, so the two are cut out
        // together.
        const QByteArray typeAndData = png.mid(at + 4, int(length) + 4);
        if (crc32(typeAndData) != bigEndian32(png, at + 8 + int(length))) {
            error = QStringLiteral("bad CRC in %1").arg(QString::fromLatin1(typeAndData.left(4)));
            return chunks;
        }
        chunks.append({typeAndData.left(4), typeAndData.mid(4)});
        at += 12 + int(length);
    }
    // Fewer than twelve bytes can be left over here, too few for another chunk.
    if (at != png.size())
        error = QStringLiteral("trailing bytes after the last chunk");
    return chunks;
}

void ResourcesTest::treeHoldsExactlyTheTwoFiles()
{
    // What the collection adds to the root, seen by taking it out for a moment.
    const auto rootEntries = [] {
        return QDir(QStringLiteral(":/")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    };
    const QStringList withCollection = rootEntries();
    Q_CLEANUP_RESOURCE(app);
    const QStringList withoutCollection = rootEntries();
    // Kept in a variable instead of being verified here, since a failing QVERIFY returns at once
    // and would leave the later tests without the collection.
    const bool goneWithIt = !QFile::exists(QStringLiteral(":/icons/app.ico"));
    Q_INIT_RESOURCE(app);
    QVERIFY(goneWithIt);
    // Entries that other code registers at the root, such as Qt's own, are in both lists and
    // cancel out.
    QStringList added = withCollection;
    for (const QString &entry : withoutCollection)
        added.removeOne(entry);
    // entryList sorts by name by default, so the order of this comparison is fixed.
    QCOMPARE(added, (QStringList{QStringLiteral("icons"), QStringLiteral("img")}));

    QCOMPARE(QDir(QStringLiteral(":/icons")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("app.ico")});
    QCOMPARE(QDir(QStringLiteral(":/img")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("img")});
    QVERIFY(QFileInfo(QStringLiteral(":/img/img")).isDir());
    QCOMPARE(QDir(QStringLiteral(":/img/img")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("key.png")});

    QVERIFY(QFileInfo(QStringLiteral(":/icons/app.ico")).isFile());
    QVERIFY(QFileInfo(QStringLiteral(":/img/img/key.png")).isFile());
    // The picture has to be reachable by its doubled img/img path and by no shorter one.
    QVERIFY(!QFile::exists(QStringLiteral(":/img/key.png")));
    QVERIFY(!QFile::exists(QStringLiteral(":/key.png")));
    QVERIFY(!QFile::exists(QStringLiteral(":/app.ico")));
}

void ResourcesTest::filesAreStoredUncompressed_data()
{
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("source");

    QTest::newRow("app.ico") << ":/icons/app.ico" << APP_RESOURCES_DIR "/app.ico";
    QTest::newRow("key.png") << ":/img/img/key.png" << APP_RESOURCES_DIR "/img/key.png";
}

void ResourcesTest::filesAreStoredUncompressed()
{
    QFETCH(QString, resource);
    QFETCH(QString, source);

    const QResource entry(resource);
    QVERIFY(entry.isValid());
#if QT_VERSION >= QT_VERSION_CHECK(5, 13, 0)
    // Newer Qt versions name the algorithm, while older ones only say whether the data is
    // compressed.
    QCOMPARE(entry.compressionAlgorithm(), QResource::NoCompression);
#else
    QVERIFY(!entry.isCompressed());
#endif
    const QByteArray original = testsupport::readFile(source);
    // An empty source would let two empty byte arrays pass as equal.
    QVERIFY(!original.isEmpty());
    QCOMPARE(entry.size(), qint64(original.size()));
    // The raw stored bytes, not a decompressed copy.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(entry.data()), int(entry.size())), original);
    // Reads the same entry through the ordinary file interface, the way code using the path gets
    // it.
    QCOMPARE(testsupport::readFile(resource), original);
}

void ResourcesTest::icoDirectory_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("bitCount");
    // The directory has one byte for this, so 16 colours are written as 16, while the 256 of the
    // 8-bit image do not fit and are written as 0.
    QTest::addColumn<int>("colourCount");
    QTest::addColumn<bool>("png");
    QTest::addColumn<int>("bytes"); // bitmaps only: fixed by their layout

    // The size follows from the layout: 40 header bytes, 16 palette entries of 4 bytes, and 16
    // rows of 8 colour and 4 mask bytes, 40 + 64 + 192 = 296.
    QTest::newRow("1: 16, 4 bit") << 0 << 16 << 4 << 16 << false << 296;
    QTest::newRow("2: 16, 8 bit") << 1 << 16 << 8 << 0 << false << 1384;
    // The size of a PNG depends on its compression, so the 0 is a filler; the test returns from
    // its PNG branch before comparing it.
    QTest::newRow("3: 256, PNG") << 2 << 256 << 32 << 0 << true << 0;
    QTest::newRow("4: 128") << 3 << 128 << 32 << 0 << false << 67624;
    QTest::newRow("5: 48") << 4 << 48 << 32 << 0 << false << 9640;
    QTest::newRow("6: 32") << 5 << 32 << 32 << 0 << false << 4264;
    QTest::newRow("7: 24") << 6 << 24 << 32 << 0 << false << 2440;
    QTest::newRow("8: 16") << 7 << 16 << 32 << 0 << false << 1128;
}

void ResourcesTest::icoDirectory()
{
    QFETCH(int, index);
    QFETCH(int, side);
    QFETCH(int, bitCount);
    QFETCH(int, colourCount);
    QFETCH(bool, png);
    QFETCH(int, bytes);

    QString error;
    const QVector<IcoEntry> entries = readIco(testsupport::readFile(QStringLiteral(":/icons/app.ico")), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(entries.size(), 8);
    const IcoEntry &entry = entries.at(index);

    // Width and height are single bytes in an ICO directory, where 0 stands for 256.
    QCOMPARE(entry.width, side == 256 ? 0 : side);
    QCOMPARE(entry.height, side == 256 ? 0 : side);
    QCOMPARE(entry.colourCount, colourCount);
    QCOMPARE(entry.reserved, 0);
    QCOMPARE(entry.planes, 1);
    QCOMPARE(entry.bitCount, bitCount);

    // An ICO image may be a whole PNG file instead of a bitmap, so this one goes through the PNG
    // reader and skips the bitmap checks below.
    if (png) {
        QVERIFY(entry.image.startsWith(pngSignature));
        QString pngError;
        const QVector<PngChunk> chunks = pngChunks(entry.image, pngError);
        QVERIFY2(pngError.isEmpty(), qPrintable(pngError));
        QVERIFY(!chunks.isEmpty());
        QCOMPARE(chunks.first().type, QByteArray("IHDR"));
        const QByteArray &header = chunks.first().data;
        QCOMPARE(int(bigEndian32(header, 0)), side);
        QCOMPARE(int(bigEndian32(header, 4)), side);
        QCOMPARE(int(quint8(header.at(8))), 8); // bits per channel
        QCOMPARE(int(quint8(header.at(9))), 6); // truecolour with alpha
        QCOMPARE(int(quint8(header.at(12))), 0); // not interlaced
        QCOMPARE(chunks.last().type, QByteArray("IEND"));
        return;
    }

    QCOMPARE(int(entry.bytes), bytes);
    const QByteArray &bitmap = entry.image;
    QCOMPARE(littleEndian32(bitmap, 0), 40u);
    QCOMPARE(int(littleEndian32(bitmap, 4)), side);
    QCOMPARE(int(littleEndian32(bitmap, 8)), 2 * side); // colour rows and mask rows
    QCOMPARE(int(littleEndian16(bitmap, 12)), 1);
    QCOMPARE(int(littleEndian16(bitmap, 14)), bitCount);
    QCOMPARE(littleEndian32(bitmap, 16), 0u); // no compression
    // Four bytes for each of 2^bitCount colours: 64 bytes at 4 bits and 1024 at 8 bits. Images of
    // 32 bits have no palette.
    const int paletteBytes = bitCount <= 8 ? 4 << bitCount : 0;
    // Rows are padded to whole 32-bit words, and the integer division does the rounding: 16 pixels
    // of 4 bits give (64 + 31) / 32 = 2 words, or 8 bytes.
    const int colourRow = (side * bitCount + 31) / 32 * 4;
    // The mask has one bit per pixel and the same padding: 16 pixels take 4 bytes, 48 pixels take
    // 8.
    const int maskRow = (side + 31) / 32 * 4;
    // For the image with side 48 this is 40 + 0 + 48 * (192 + 8) = 9640, the figure in its data
    // row.
    QCOMPARE(bitmap.size(), 40 + paletteBytes + side * (colourRow + maskRow));

    if (bitCount == 32) {
        // The colour rows carry a real alpha channel, and the mask agrees with it.
        bool partlyTransparent = false;
        bool opaque = false;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // A pixel is stored as blue, green, red, alpha, so the alpha is its fourth byte.
                // There is no palette at 32 bits, and the rows start right after the header.
                const int alpha = quint8(bitmap.at(40 + y * colourRow + 4 * x + 3));
                // The mask rows follow the colour rows in the same vertical order, so one y serves
                // both. The leftmost pixel is the highest bit: x = 10 is byte 1, bit 0x20.
                const bool masked = quint8(bitmap.at(40 + side * colourRow + y * maskRow + x / 8))
                    & (0x80 >> (x % 8));
                partlyTransparent |= alpha > 0 && alpha < 255;
                opaque |= alpha == 255;
                // The line between masked and shown is at half: alpha 127 has its mask bit set,
                // 128 does not.
                QCOMPARE(masked, alpha < 128);
            }
        }
        // Without partly transparent pixels the alpha would be no more than a second mask, and
        // without opaque ones the image would have no solid area.
        QVERIFY(partlyTransparent);
        QVERIFY(opaque);
    }
}

void ResourcesTest::icoImagesAreContiguous()
{
    const QByteArray file = testsupport::readFile(QStringLiteral(":/icons/app.ico"));
    QString error;
    const QVector<IcoEntry> entries = readIco(file, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The first image starts after the 6-byte header and one 16-byte entry per image: 6 + 16 * 8 =
    // 134.
    quint32 expectedOffset = 6 + 16 * quint32(entries.size());
    for (const IcoEntry &entry : entries) {
        QCOMPARE(entry.offset, expectedOffset);
        expectedOffset += entry.bytes;
    }
    // Ending exactly at the file's size rules out stray bytes after the last image, as the loop
    // rules out gaps and overlaps between images.
    QCOMPARE(expectedOffset, quint32(file.size()));
}

void ResourcesTest::qtReadsEveryIcoImage()
{
    QImageReader reader(QStringLiteral(":/icons/app.ico"));
    QCOMPARE(reader.format(), QByteArray("ico"));
    QCOMPARE(reader.imageCount(), 8);
    // In the order of the file, with 16 three times for the 4-bit, 8-bit and 32-bit versions.
    const int sides[] = {16, 16, 256, 128, 48, 32, 24, 16};
    for (int i = 0; i < 8; ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), QSize(sides[i], sides[i]));
        QVERIFY(image.hasAlphaChannel());
        // Corners are empty, the centre of the key's bow is not.
        QCOMPARE(qAlpha(image.pixel(image.width() - 1, 0)), 0);
        // Two points are tried, the middle and a third of the way in, and one with any opacity is
        // enough.
        QVERIFY(qAlpha(image.pixel(image.width() / 2, image.height() / 2)) > 0
                || qAlpha(image.pixel(image.width() / 3, image.height() / 3)) > 0);
    }
}

void ResourcesTest::keyPicture()
{
    const QByteArray png = testsupport::readFile(QStringLiteral(":/img/img/key.png"));
    QString error;
    const QVector<PngChunk> chunks = pngChunks(png, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // IHDR, the sBIT chunk required below, image data and IEND make four at the least.
    QVERIFY(chunks.size() >= 4);

    QCOMPARE(chunks.first().type, QByteArray("IHDR"));
    const QByteArray &header = chunks.first().data;
    QCOMPARE(bigEndian32(header, 0), 204u);
    QCOMPARE(bigEndian32(header, 4), 204u);
    QCOMPARE(int(quint8(header.at(8))), 8); // bits per channel
    QCOMPARE(int(quint8(header.at(9))), 2); // truecolour, no alpha
    QCOMPARE(int(quint8(header.at(12))), 0); // not interlaced
    QCOMPARE(chunks.last().type, QByteArray("IEND"));

    QStringList types;
    QByteArray significantBits;
    for (const PngChunk &chunk : chunks) {
        types << QString::fromLatin1(chunk.type);
        if (chunk.type == "sBIT")
            significantBits = chunk.data;
    }
    // Exactly one is asked for, since the loop above keeps only the data of the last one it meets.
    QCOMPARE(types.count(QStringLiteral("sBIT")), 1);
    QCOMPARE(significantBits, QByteArray("\x08\x08\x08"));
    // Three kinds of text chunk, and tRNS, which would bring transparency back into a picture
    // without an alpha channel.
    for (const char *text : {"tEXt", "zTXt", "iTXt", "tRNS"})
        QVERIFY2(!types.contains(QLatin1String(text)), text);

    const QImage image = QImage::fromData(png, "PNG");
    QCOMPARE(image.size(), QSize(204, 204));
    QVERIFY(!image.hasAlphaChannel());
}

void ResourcesTest::windowIconComesFromTheCollection()
{
    MainWindow window;
    const QIcon icon = window.windowIcon();
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 24, 32, 48, 128, 256})
        QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QString::number(side)));

    QImageReader reader(QStringLiteral(":/icons/app.ico"));
    // Index 5 is the image with side 32, the size asked of the icon below; indices count from
    // zero.
    QVERIFY(reader.jumpToImage(5));
    // Both pictures are brought to one format, because images with the same pixels in different
    // formats could compare unequal.
    const QImage fromFile = reader.read().convertToFormat(QImage::Format_ARGB32);
    const QImage fromIcon = icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(fromIcon.size(), QSize(32, 32));
    QCOMPARE(fromIcon, fromFile);
}

// The full QApplication is needed here, since one test builds a MainWindow and turns a pixmap into
// an image.
QTEST_MAIN(ResourcesTest)
#include "tst_resources.moc"
