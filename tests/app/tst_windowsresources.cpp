/*
 * Compiles app.rc with windres into a temporary .res file, parses its bytes into a list of
 * resources and checks that list in two tests. Both take the same path: compileScript returns the
 * file's bytes, readRes walks them entry by entry, and the test looks at the result. One test
 * checks which entries the table holds, the other compares their data with the images that readIco
 * finds in app.ico. Failures travel through an error string that stays empty on success, so it has
 * to be checked before the result is used. The tests share no state, and each compiles the script
 * anew.
 */
#include "support/icofile.h"
#include "support/tools.h"

#include <algorithm>

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace testsupport;

// The Windows resource script, compiled here by MinGW's resource compiler into
// a .res file whose table must hold the icon group and its icons, and nothing else.
class WindowsResourcesTest : public QObject
{
    Q_OBJECT

private:
    struct Resource
    {
        int type = -1;        // ordinal, or -1 with typeName set
        QString typeName;
        int id = -1;          // ordinal, or -1 with name set
        QString name;
        int language = -1;
        QByteArray data;
    };
    // Returns the entries without the leading empty one. On malformed input the list is empty and
    // error is set; on success error is left untouched. Empty input also gives an empty list, with
    // no error.
    static QVector<Resource> readRes(const QByteArray &res, QString &error);
    static QByteArray compileScript(QString &error);

private slots:
    void initTestCase();
    void tableIsOneIconGroupAndItsEightIcons();
    void iconsAreTheImagesOfTheIcoFile();
};

void WindowsResourcesTest::initTestCase()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral(MINGW_WINDRES));
}

static const int iconType = 3;
static const int iconGroupType = 14;
// A language id keeps the primary language in its low ten bits and the sublanguage above them:
// 0x0409 is language 0x09 with sublanguage 1.
static const int englishUnitedStates = 0x0409;

// Reads a name or ordinal field of a resource header (0xFFFF then ordinal, or
// a zero-terminated UTF-16 string), advancing at.
static bool readNameOrOrdinal(const QByteArray &res, int &at, int end, int &ordinal, QString &name)
{
    // Even the shortest field, the terminator of an empty string, takes two bytes.
    if (at + 2 > end)
        return false;
    // The bytes FF FF 0E 00 give ordinal 14 and move at by four; name stays as it was.
    if (littleEndian16(res, at) == 0xFFFF) {
        if (at + 4 > end)
            return false;
        ordinal = littleEndian16(res, at + 2);
        at += 4;
        return true;
    }
    ordinal = -1;
    for (;;) {
        if (at + 2 > end)
            return false;
        const ushort unit = littleEndian16(res, at);
        // Moving on before the test for zero leaves at just past the terminator, where the next
        // field begins.
        at += 2;
        if (!unit)
            return true;
        // Units are appended, so the caller must pass an empty name.
        name += QChar(unit);
    }
}

QVector<WindowsResourcesTest::Resource> WindowsResourcesTest::readRes(const QByteArray &res, QString &error)
{
    QVector<Resource> resources;
    int at = 0;
    bool first = true;
    while (at < res.size()) {
        if (at + 8 > res.size()) {
            error = QStringLiteral("truncated header at %1").arg(at);
            return {};
        }
        const quint32 dataSize = littleEndian32(res, at);
        const quint32 headerSize = littleEndian32(res, at + 4);
        const int headerEnd = at + int(headerSize);
        // The sum is taken in 64 bits because two large 32-bit sizes could wrap round and seem to
        // fit. 24 bytes are the two sizes and the sixteen fixed bytes at the end; a header too
        // short for its type and name as well is caught further down.
        if (headerSize < 24 || quint64(at) + headerSize + dataSize > quint64(res.size())) {
            error = QStringLiteral("resource at %1 runs past the end").arg(at);
            return {};
        }
        Resource resource;
        int field = at + 8;
        if (!readNameOrOrdinal(res, field, headerEnd, resource.type, resource.typeName)
            || !readNameOrOrdinal(res, field, headerEnd, resource.id, resource.name)) {
            error = QStringLiteral("bad type or name at %1").arg(at);
            return {};
        }
        // The fixed fields start on a multiple of four. Rounding the offset in the file is enough
        // because each entry starts on such a multiple itself: a type and name that end at 34 put
        // the fixed fields at 36.
        field = (field + 3) & ~3;
        if (field + 16 > headerEnd) {
            error = QStringLiteral("header too short at %1").arg(at);
            return {};
        }
        // The data version (four bytes) and the memory flags (two) come before the language.
        resource.language = littleEndian16(res, field + 6);
        resource.data = res.mid(headerEnd, int(dataSize));
        // A .res file opens with an empty entry that only marks the format.
        if (first) {
            first = false;
            // A type or name given as a string leaves its ordinal at -1, so it fails this test
            // too.
            if (dataSize != 0 || resource.type != 0 || resource.id != 0) {
                error = QStringLiteral("no leading empty entry");
                return {};
            }
        } else {
            resources.append(resource);
        }
        // Data is padded to a multiple of four: a header ending at 64 with 5 bytes of data puts
        // the next entry at 72. After the last entry this may pass the end of the file, which just
        // ends the loop.
        at = (headerEnd + int(dataSize) + 3) & ~3;
    }
    return resources;
}

QByteArray WindowsResourcesTest::compileScript(QString &error)
{
    // The folder and everything in it go when this function returns, so the result is read into
    // memory first. file is declared later and is therefore closed before the folder is removed.
    QTemporaryDir dir;
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return {};
    }
    const QString output = dir.filePath(QStringLiteral("app.res"));
    QProcess windres;
    windres.setWorkingDirectory(dir.path());
    windres.start(QStringLiteral(MINGW_WINDRES),
                  {QStringLiteral("--include-dir=" APP_RESOURCES_DIR), QStringLiteral("-i"),
                   QStringLiteral(APP_RESOURCES_DIR "/app.rc"), QStringLiteral("-O"), QStringLiteral("res"),
                   QStringLiteral("-o"), output});
    // waitForFinished also returns false when windres could not be started; the message then has
    // no text from windres after the colon.
    if (!windres.waitForFinished(60000) || windres.exitStatus() != QProcess::NormalExit
        || windres.exitCode() != 0) {
        error = QStringLiteral("windres failed: ") + QString::fromLocal8Bit(windres.readAllStandardError());
        return {};
    }
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("windres wrote no output");
        return {};
    }
    return file.readAll();
}

void WindowsResourcesTest::tableIsOneIconGroupAndItsEightIcons()
{
    QString error;
    const QByteArray res = compileScript(error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QVector<Resource> resources = readRes(res, error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // One group and eight icons; readRes has already dropped the leading entry.
    QCOMPARE(resources.size(), 9);
    QVector<int> iconIds;
    int groups = 0;
    for (const Resource &resource : resources) {
        QCOMPARE(resource.language, englishUnitedStates);
        QVERIFY(resource.typeName.isEmpty());
        if (resource.type == iconGroupType) {
            ++groups;
            // The group is named by a string. If the script's name were defined as a number, the
            // resource compiler would store an ordinal and this would fail.
            QCOMPARE(resource.id, -1);
            QCOMPARE(resource.name, QStringLiteral("IDI_ICON1"));
        } else {
            QCOMPARE(resource.type, iconType);
            QVERIFY(resource.name.isEmpty());
            iconIds.append(resource.id);
        }
    }
    QCOMPARE(groups, 1);
    // The order of the entries in the file does not matter here, but a missing or repeated id
    // still shows in the sorted list.
    std::sort(iconIds.begin(), iconIds.end());
    QCOMPARE(iconIds, (QVector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

void WindowsResourcesTest::iconsAreTheImagesOfTheIcoFile()
{
    QFile icoFile(QStringLiteral(APP_RESOURCES_DIR "/app.ico"));
    QVERIFY(icoFile.open(QIODevice::ReadOnly));
    QString error;
    const QVector<IcoEntry> images = readIco(icoFile.readAll(), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(images.size(), 8);

    // When compileScript fails it returns no bytes; readRes then finds nothing to parse and leaves
    // the error as it is, so one check covers both calls.
    const QVector<Resource> resources = readRes(compileScript(error), error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QByteArray group;
    QMap<int, QByteArray> icons;
    for (const Resource &resource : resources) {
        if (resource.type == iconGroupType)
            group = resource.data;
        else if (resource.type == iconType)
            icons.insert(resource.id, resource.data);
    }

    // The group is the ICO directory with each file offset replaced by an icon id.
    QCOMPARE(group.size(), 6 + 14 * 8);
    QCOMPARE(int(littleEndian16(group, 0)), 0);
    QCOMPARE(int(littleEndian16(group, 2)), 1);
    QCOMPARE(int(littleEndian16(group, 4)), 8);
    for (int i = 0; i < 8; ++i) {
        // An entry takes 14 bytes, not the 16 of an ICO directory, since a two-byte id stands
        // where the four-byte offset was. The last one starts at 6 + 14 * 7 = 104 and ends at 118,
        // the size checked above.
        const int at = 6 + 14 * i;
        const IcoEntry &image = images.at(i);
        // Through quint8, because a byte of 128 or more would come out negative where char is
        // signed.
        QCOMPARE(int(quint8(group.at(at))), image.width);
        QCOMPARE(int(quint8(group.at(at + 1))), image.height);
        QCOMPARE(int(quint8(group.at(at + 2))), image.colourCount);
        QCOMPARE(int(quint8(group.at(at + 3))), image.reserved);
        QCOMPARE(int(littleEndian16(group, at + 4)), image.planes);
        QCOMPARE(int(littleEndian16(group, at + 6)), image.bitCount);
        QCOMPARE(littleEndian32(group, at + 8), image.bytes);
        const int id = littleEndian16(group, at + 12);
        // Ids count from 1 in the order of the images in app.ico, so image 0 must be icon 1.
        QCOMPARE(id, i + 1);
        QVERIFY(icons.contains(id));
        QVERIFY2(icons.value(id) == image.image, qPrintable(QStringLiteral("icon %1 differs").arg(id)));
    }
}

QTEST_GUILESS_MAIN(WindowsResourcesTest)
#include "tst_windowsresources.moc"
