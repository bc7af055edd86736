/*
 * Replays each stored .p12 input of the regress folder through reprotect(), one data row per file.
 * A refused input must leave the output empty and give a message without the text "fuzz-". An
 * accepted one must open with the new password and is then compared with what the input held.
 */
#include "hostile_support.h"
#include "support/p12inspector.h"
#include <keymantle/private/reprotect_p.h>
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
    // An empty input could pass through the failure branch below and test nothing.
    QVERIFY(!input.isEmpty());

    QByteArray output;
    const keymantle::Status status = keymantle::reprotect(input, current, next, output);
    if (!status.isOk()) {
        QVERIFY(output.isEmpty());
        QVERIFY(!status.message().isEmpty());
        QVERIFY2(!status.message().contains("fuzz-"), qPrintable(status.message()));
        return;
    }
    const P12Info after = inspectPkcs12(output, utf8Password(next));
    QVERIFY2(openFailure(after).isEmpty(), qPrintable(openFailure(after)));
    const P12Info before = inspectPkcs12(input, utf8Password(current));
    // The comparison needs both sides readable; where the inspector cannot open the input, a
    // result that opens is all that is asked.
    if (openFailure(before).isEmpty())
        QVERIFY2(changeDifference(before, after).isEmpty(), qPrintable(changeDifference(before, after)));
}

QTEST_GUILESS_MAIN(TestRegressions)
#include "tst_regressions.moc"
