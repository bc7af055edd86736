#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>

// The real program, started as a process with a probe preloaded into it that
// reports its window and closes it (see windowprobe.cpp).
class ProgramTest : public QObject
{
    Q_OBJECT

private:
    struct Run
    {
        bool finished = false;
        QProcess::ExitStatus status = QProcess::CrashExit;
        int code = -1;
        QStringList report;
        QString errors;

        QString value(const QString &key) const
        {
            for (const QString &line : report) {
                if (line.startsWith(key + QLatin1Char(' ')))
                    return line.mid(key.size() + 1);
            }
            return QString();
        }
    };

    static Run runProgram(const QStringList &arguments, const QProcessEnvironment &environment);
    static QProcessEnvironment probeEnvironment();

private slots:
    void closingTheWindowEndsWithStatusZero();
    void commandLinePathIsNotTakenUp();
    void windowIsCentredOnAnXScreen_data();
    void windowIsCentredOnAnXScreen();
};

QProcessEnvironment ProgramTest::probeEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       preload.isEmpty() ? QStringLiteral(WINDOW_PROBE)
                                         : preload + QLatin1Char(':') + QStringLiteral(WINDOW_PROBE));
    return environment;
}

ProgramTest::Run ProgramTest::runProgram(const QStringList &arguments, const QProcessEnvironment &environment)
{
    Run run;
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(APP_EXECUTABLE), arguments);
    run.finished = program.waitForFinished(30000);
    if (!run.finished)
        program.kill();
    program.waitForFinished();
    run.status = program.exitStatus();
    run.code = program.exitCode();
    for (const QString &line : QString::fromLocal8Bit(program.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("probe: ")))
            run.report << line.mid(7);
    }
    run.errors = QString::fromLocal8Bit(program.readAllStandardError());
    return run;
}

void ProgramTest::closingTheWindowEndsWithStatusZero()
{
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("offscreen")}, probeEnvironment());
    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.status, QProcess::NormalExit);
    QVERIFY2(!run.report.contains(QStringLiteral("no window shown")), qPrintable(run.errors));
    QCOMPARE(run.code, 0);

    QCOMPARE(run.value(QStringLiteral("class")), QStringLiteral("MainWindow"));
    // The collection registered itself in the program with no call in main.
    QCOMPARE(run.value(QStringLiteral("resources")), QStringLiteral("1 1"));
    QCOMPARE(run.value(QStringLiteral("icon")), QStringLiteral("16 256 128 48 32 24"));

    // The window goes after the event loop and before the application object.
    const int loopEnded = run.report.indexOf(QStringLiteral("event loop ended"));
    const int windowDestroyed = run.report.indexOf(QStringLiteral("window destroyed"));
    const int applicationDestroyed = run.report.indexOf(QStringLiteral("application destroyed"));
    QVERIFY2(loopEnded >= 0 && windowDestroyed >= 0 && applicationDestroyed >= 0,
             qPrintable(run.report.join(QLatin1Char('\n'))));
    QVERIFY(loopEnded < windowDestroyed);
    QVERIFY(windowDestroyed < applicationDestroyed);
}

void ProgramTest::commandLinePathIsNotTakenUp()
{
    const QString file = QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12");
    const Run run = runProgram({file, QStringLiteral("-platform"), QStringLiteral("offscreen"), file},
                               probeEnvironment());
    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.code, 0);
    QCOMPARE(run.value(QStringLiteral("path")), QStringLiteral("[]"));
}

void ProgramTest::windowIsCentredOnAnXScreen_data()
{
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("geometry");

    // No window manager runs, so the whole screen is the available area and
    // the window lands exactly where the program asks.
    QTest::newRow("1920x1040") << "1920x1040x24" << "480 260 960 300";
    QTest::newRow("odd sizes") << "1365x1041x24" << "341 260 682 300";
    QTest::newRow("1280x1024") << "1280x1024x24" << "320 256 640 300";
}

void ProgramTest::windowIsCentredOnAnXScreen()
{
    QFETCH(QString, screen);
    QFETCH(QString, geometry);

    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    QVERIFY2(!xvfb.isEmpty(), "Xvfb is missing: scripts/setup.sh installs it");
    QProcess server;
    // -displayfd lets the server pick a free display and tell us when it is ready.
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(server.waitForStarted());
    QByteArray display;
    while (!display.contains('\n') && server.waitForReadyRead(10000))
        display += server.readAllStandardOutput();
    QVERIFY2(display.contains('\n'), server.readAllStandardError().constData());

    QProcessEnvironment environment = probeEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QLatin1Char(':') + QString::fromLatin1(display.trimmed()));
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Under LeakSanitizer the X11 platform's D-Bus and GL libraries report
    // leaks of their own; the offscreen runs above keep checking ours.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer + QStringLiteral(":detect_leaks=0"));
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("xcb")}, environment);
    server.terminate();
    server.waitForFinished();

    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.code, 0);
    QCOMPARE(run.value(QStringLiteral("geometry")), geometry);
}

QTEST_GUILESS_MAIN(ProgramTest)
#include "tst_program.moc"
