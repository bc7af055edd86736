// The hicolor icons must be the ICO's own art, pixel for pixel, as Qt's ICO reader sees it.
#include "support/files.h"
#include "support/icofile.h"

#include <QtTest>

#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// The deepest image of the given size, decoded by Qt's ICO reader.
QImage icoImageOfSize(const QString &path, int size)
{
    QString error;
    const QVector<testsupport::IcoEntry> entries = testsupport::readIco(testsupport::readFile(path), error);
    int best = -1;
    for (int i = 0; i < entries.size(); ++i) {
        const int side = entries[i].width == 0 ? 256 : entries[i].width;
        if (side == size && (best < 0 || entries[i].bitCount > entries[best].bitCount))
            best = i;
    }
    QImageReader reader(path, "ico");
    if (best < 0 || !reader.jumpToImage(best))
        return {};
    return reader.read();
}

// Premultiplied, so that the colour of a fully transparent pixel does not count.
QImage comparable(const QImage &image)
{
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QString iconPath(const QString &root, int size)
{
    return QStringLiteral("%1/%2x%2/apps/icon.png").arg(root).arg(size);
}

int runExtractor(const QStringList &arguments, QByteArray *errors = nullptr)
{
    QProcess process;
    process.start(QStringLiteral(ORVEK_PYTHON3), QStringList{QStringLiteral(ORVEK_ICO_TO_HICOLOR)} + arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitCode();
}

// An image in which every pixel differs from its mirror images and alpha takes several levels.
QImage asymmetricImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const int alpha = x < size / 2 ? 255 : (y < size / 2 ? 128 : 40);
            image.setPixel(x, y, qRgba(10 * x, 10 * y, 200 - 5 * x - 3 * y, alpha));
        }
    }
    image.setPixel(0, size - 1, qRgba(0, 0, 0, 0));
    return image;
}

} // namespace

class HicolorIconsTest : public QObject
{
    Q_OBJECT

private slots:
    void builtIconEqualsIcoImage_data();
    void builtIconEqualsIcoImage();
    void extractorKeepsOrientationChannelsAndAlpha();
    void extractorRefusesUnusableInput_data();
    void extractorRefusesUnusableInput();
};

void HicolorIconsTest::builtIconEqualsIcoImage_data()
{
    QTest::addColumn<int>("size");
    for (const QString &size : QStringLiteral(ORVEK_ICON_SIZES).split(QLatin1Char(' ')))
        QTest::newRow(qPrintable(size + QStringLiteral(" px"))) << size.toInt();
}

void HicolorIconsTest::builtIconEqualsIcoImage()
{
    QFETCH(int, size);
    const QImage expected = icoImageOfSize(QStringLiteral(ORVEK_APP_ICO), size);
    QVERIFY2(!expected.isNull(), "the ICO has no image of this size that Qt can read");

    const QImage built(QStringLiteral("%1/%2x%2/apps/%3.png")
                           .arg(QStringLiteral(ORVEK_HICOLOR_DIR)).arg(size).arg(QStringLiteral(ORVEK_APP_ID)));
    QVERIFY2(!built.isNull(), "the built icon is missing or not a PNG");
    QCOMPARE(built.size(), QSize(size, size));
    QVERIFY(built.hasAlphaChannel());
    QVERIFY(comparable(built) == comparable(expected));
}

void HicolorIconsTest::extractorKeepsOrientationChannelsAndAlpha()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ico = dir.filePath(QStringLiteral("art.ico"));
    const QImage source = asymmetricImage(24);
    QVERIFY(QImageWriter(ico, "ico").write(source));

    QCOMPARE(runExtractor({ico, dir.path(), QStringLiteral("icon"), QStringLiteral("24")}), 0);
    const QImage extracted(iconPath(dir.path(), 24));
    QCOMPARE(extracted.size(), source.size());
    const QImage got = comparable(extracted);
    const QImage want = comparable(source);
    for (int y = 0; y < want.height(); ++y) {
        for (int x = 0; x < want.width(); ++x) {
            if (got.pixel(x, y) != want.pixel(x, y))
                QFAIL(qPrintable(QStringLiteral("pixel %1, %2 differs").arg(x).arg(y)));
        }
    }
}

void HicolorIconsTest::extractorRefusesUnusableInput_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("complaint");
    QTest::newRow("size not in the file") << QStringLiteral("missing-size") << QByteArray("48");
    QTest::newRow("PNG, not ICO") << QStringLiteral("png") << QByteArray("not an ICO");
    QTest::newRow("cut short") << QStringLiteral("truncated") << QByteArray("past the end");
}

void HicolorIconsTest::extractorRefusesUnusableInput()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, complaint);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString input = dir.filePath(QStringLiteral("input"));
    QVERIFY(QImageWriter(input, kind == QLatin1String("png") ? "png" : "ico").write(asymmetricImage(24)));
    if (kind == QLatin1String("truncated")) {
        QFile file(input);
        QVERIFY(file.resize(file.size() - 100));
    }

    QByteArray errors;
    QCOMPARE(runExtractor({input, dir.path(), QStringLiteral("icon"), QStringLiteral("24"), QStringLiteral("48")},
                          &errors),
             1);
    QVERIFY2(errors.contains(complaint), errors.constData());
    QVERIFY(!QFile::exists(iconPath(dir.path(), 24)));
}

QTEST_GUILESS_MAIN(HicolorIconsTest)
#include "tst_hicolor_icons.moc"
