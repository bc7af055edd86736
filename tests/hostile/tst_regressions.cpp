#include "hostile_support.h"
#include "keymantle/reprotect.h"
#include "support/fuzzpasswords.h"

#include <QDir>
#include <QtTest>

using namespace hostile;

// Inputs that once broke a promise, replayed with the fuzzer's passwords: a
// success must hold what the input held, a failure must say why.
class TestRegressions : public QObject
{
    Q_OBJECT

private slots:
    void keepsItsPromises_data();
    void keepsItsPromises();
};

void TestRegressions::keepsItsPromises_data()
{
    QTest::addColumn<QString>("path");
    const QDir folder(QStringLiteral(ORVEK_TEST_DATA "/regress"));
    for (const QString &name : folder.entryList({"*.p12"}, QDir::Files, QDir::Name))
        QTest::newRow(qPrintable(name)) << folder.filePath(name);
}

void TestRegressions::keepsItsPromises()
{
    QFETCH(QString, path);
    const QString current = testsupport::fuzzCurrentPassword();
    const QString next = testsupport::fuzzNewPassword();
    const QByteArray input = readFile(path);
    QVERIFY(!input.isEmpty());

    QByteArray output;
    QString error;
    if (!keymantle::reprotectPkcs12(input, current, next, output, error)) {
        QVERIFY(output.isEmpty());
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains("fuzz-"), qPrintable(error));
        return;
    }
    QStringList before;
    QStringList after;
    QString why;
    QVERIFY2(readContents(output, next, after, why), qPrintable(why));
    if (readContents(input, current, before, why))
        QCOMPARE(after, before);
}

QTEST_GUILESS_MAIN(TestRegressions)
#include "tst_regressions.moc"
