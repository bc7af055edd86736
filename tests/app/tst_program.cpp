/*
 * Runs the built program as a child process and judges it by the lines the preloaded probe prints,
 * by its exit state and, for the password change, by the file left on disk. A test builds an
 * environment with probeEnvironment or xEnvironment, passes it to runProgram and gets a Run back
 * by value, so the tests share no state. Tests that need a real screen start an XServer first,
 * because its display name goes into the environment and the server has to outlive the run. In a
 * Run, finished is checked before the exit code, and the probe's values come after both.
 */
#include "support/peeropenssl.h"
#include "support/tools.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The real program, started as a process with a probe preloaded into it that
// reports its window and closes it (see windowprobe.cpp).
class ProgramTest : public QObject
{
    Q_OBJECT

private:
    // The defaults describe a failed run, so a Run that was never filled in cannot pass the checks
    // for a clean exit.
    struct Run
    {
        bool finished = false;
        QProcess::ExitStatus status = QProcess::CrashExit;
        int code = -1;
        // Probe lines without their "probe: " prefix, in the order they were printed. That order
        // counts: the shutdown test compares positions in this list.
        QStringList report;
        QString errors;

        // Returns the rest of the first line that starts with the key and a space, so "geometry
        // 480 260 960 300" gives "480 260 960 300" for the key "geometry". The space keeps a key
        // from matching a longer word, and a key may itself contain spaces, as "pixel ratio" does.
        // A missing line gives a null string, which compares equal to an empty one.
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
    static QProcessEnvironment xEnvironment(const QString &display);
    static testsupport::OpensslVerdict opensWith(const QString &file, const QString &password);

private slots:
    void closingTheWindowEndsWithStatusZero();
    void commandLinePathIsNotTakenUp();
    void windowIsCentredOnAnXScreen_data();
    void windowIsCentredOnAnXScreen();
    void highDensityScreenScalesTheWholeWindow_data();
    void highDensityScreenScalesTheWholeWindow();
    void qtOwnPartsSpeakSpanish_data();
    void qtOwnPartsSpeakSpanish();
    void closingDuringAChangeWaitsForItToEnd();
};

// An Xvfb server on a display of its own, gone with the object.
class XServer
{
public:
    // Xft.dpi is what desktops set for a high-density screen; 0 leaves it unset.
    bool start(const QString &screen, int xftDpi = 0)
    {
        // Looked up first so that a missing server gives a message that says how to get it, not a
        // bare start failure.
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) {
            error = QStringLiteral("Xvfb is missing: scripts/setup.sh installs it");
            return false;
        }
        // -displayfd lets the server pick a free display and tell us when it is ready;
        // -noreset keeps the root window's resources once the setting client is gone.
        m_server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                              QStringLiteral("0"), screen, QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                              QStringLiteral("-noreset")});
        if (!m_server.waitForStarted())
            return false;
        // The number may arrive in pieces, and only the newline proves it complete: without it the
        // "1" of "12" could be taken for the whole number. The loop also ends when ten seconds
        // pass with no output or the server exits, and the missing newline then marks the failure.
        QByteArray number;
        while (!number.contains('\n') && m_server.waitForReadyRead(10000))
            number += m_server.readAllStandardOutput();
        if (!number.contains('\n')) {
            error = QString::fromLocal8Bit(m_server.readAllStandardError());
            return false;
        }
        // The server prints the bare number, so "99\n" becomes ":99", the form DISPLAY expects.
        display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        // This has to wait until the display is known and be done before the program starts, since
        // Qt's xcb platform takes the DPI from the root window's resources.
        if (xftDpi > 0) {
            QProcess xprop;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), display);
            xprop.setProcessEnvironment(environment);
            // The -f option declares the property as a string of 8-bit units. xprop needs that to
            // write a property which the fresh root window does not have yet.
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-f"),
                                                  QStringLiteral("RESOURCE_MANAGER"), QStringLiteral("8s"),
                                                  QStringLiteral("-set"), QStringLiteral("RESOURCE_MANAGER"),
                                                  QStringLiteral("Xft.dpi:\t%1\n").arg(xftDpi)});
            // waitForFinished also returns false when xprop could not be started, so a missing
            // tool ends here too. The exit status is tested before the code because a crashed
            // process has no meaningful code.
            if (!xprop.waitForFinished(10000) || xprop.exitStatus() != QProcess::NormalExit
                || xprop.exitCode() != 0) {
                error = QStringLiteral("xprop could not set Xft.dpi: ")
                    + QString::fromLocal8Bit(xprop.readAllStandardError());
                return false;
            }
        }
        return true;
    }

    ~XServer()
    {
        // Waiting after the terminate request lets the server shut down and be reaped before the
        // QProcess member is destroyed; a QProcess destroyed while still running kills its child.
        m_server.terminate();
        m_server.waitForFinished();
    }

    // Empty until start has read the server's number; start returning true is what makes it
    // usable.
    QString display;
    QString error;

private:
    QProcess m_server;
};

QProcessEnvironment ProgramTest::probeEnvironment()
{
    // Starting from the caller's environment keeps the library paths and sanitizer settings the
    // tests were launched with.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A preload that is already set stays in front. AddressSanitizer's runtime, for one, has to
    // come first in the library list, and replacing the variable would drop it. Entries are
    // separated by colons.
    const QString preload = environment.value(QStringLiteral("LD_PRELOAD"));
    environment.insert(QStringLiteral("LD_PRELOAD"),
                       preload.isEmpty() ? QStringLiteral(WINDOW_PROBE)
                                         : preload + QLatin1Char(':') + QStringLiteral(WINDOW_PROBE));
    return environment;
}

QProcessEnvironment ProgramTest::xEnvironment(const QString &display)
{
    // Builds on the probe's environment, so runs on an X server report in the same way as
    // offscreen ones.
    QProcessEnvironment environment = probeEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    // With the inherited choice gone, the -platform argument alone decides which platform plugin
    // is used.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // Under LeakSanitizer the X11 platform's D-Bus and GL libraries report
    // leaks of their own; the offscreen runs keep checking ours.
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    // Options are read from left to right and the last one wins, so the appended setting overrides
    // an earlier detect_leaks: "detect_leaks=1" becomes "detect_leaks=1:detect_leaks=0". If the
    // variable is unset, nothing is added.
    if (!sanitizer.isEmpty())
        environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer + QStringLiteral(":detect_leaks=0"));
    return environment;
}

testsupport::OpensslVerdict ProgramTest::opensWith(const QString &file, const QString &password)
{
    // Sets legacy to false explicitly instead of relying on the struct's default, and hands the
    // password over as UTF-8 bytes.
    testsupport::OpensslCheck check;
    check.legacy = false;
    return testsupport::opensslOpens(file, password.toUtf8(), check);
}

// Blocks until the program is gone and collects its state and both output streams. It makes no
// checks of its own: a hang, a crash or a failed start shows up in the returned Run, and the
// calling test decides what that means.
ProgramTest::Run ProgramTest::runProgram(const QStringList &arguments, const QProcessEnvironment &environment)
{
    Run run;
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(APP_EXECUTABLE), arguments);
    // False after thirty seconds without an exit, and also when the program could not be started.
    run.finished = program.waitForFinished(30000);
    if (!run.finished)
        program.kill();
    // After a kill this waits for the process to be reaped, so the status, code and output below
    // are read from an ended process. After a normal end it returns at once.
    program.waitForFinished();
    run.status = program.exitStatus();
    run.code = program.exitCode();
    // Other output of the program is skipped. The 7 below is the length of "probe: ", so "probe:
    // pixel ratio 2" is stored as "pixel ratio 2".
    for (const QString &line : QString::fromLocal8Bit(program.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("probe: ")))
            run.report << line.mid(7);
    }
    // Kept as the text for failure messages, which is why the tests pass it to QVERIFY2.
    run.errors = QString::fromLocal8Bit(program.readAllStandardError());
    return run;
}

void ProgramTest::closingTheWindowEndsWithStatusZero()
{
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("offscreen")}, probeEnvironment());
    QVERIFY2(run.finished, qPrintable(run.errors));
    // Compared before the exit code, which means something only after a normal exit.
    QCOMPARE(run.status, QProcess::NormalExit);
    // contains on a string list matches a whole line, not part of one.
    QVERIFY2(!run.report.contains(QStringLiteral("no window shown")), qPrintable(run.errors));
    QVERIFY2(run.code == 0, qPrintable(run.errors));

    QCOMPARE(run.value(QStringLiteral("class")), QStringLiteral("MainWindow"));
    // The collection registered itself in the program with no call in main.
    QCOMPARE(run.value(QStringLiteral("resources")), QStringLiteral("1 1"));
    // The sides in order of first appearance. The icon file holds 16, 16, 256, 128, 48, 32, 24 and
    // 16, and with the repeats dropped 16 256 128 48 32 24 remain.
    QCOMPARE(run.value(QStringLiteral("icon")), QStringLiteral("16 256 128 48 32 24"));

    // The window goes after the event loop and before the application object.
    const int loopEnded = run.report.indexOf(QStringLiteral("event loop ended"));
    const int windowDestroyed = run.report.indexOf(QStringLiteral("window destroyed"));
    const int applicationDestroyed = run.report.indexOf(QStringLiteral("application destroyed"));
    // indexOf gives -1 for a missing line, and -1 would satisfy the "less than" checks below, so
    // the three lines must be shown to exist first.
    QVERIFY2(loopEnded >= 0 && windowDestroyed >= 0 && applicationDestroyed >= 0,
             qPrintable(run.report.join(QLatin1Char('\n'))));
    QVERIFY(loopEnded < windowDestroyed);
    QVERIFY(windowDestroyed < applicationDestroyed);
}

void ProgramTest::commandLinePathIsNotTakenUp()
{
    const QString file = QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12");
    // The path stands both before and after the platform option, so neither position may be picked
    // up.
    const Run run = runProgram({file, QStringLiteral("-platform"), QStringLiteral("offscreen"), file},
                               probeEnvironment());
    QVERIFY2(run.finished, qPrintable(run.errors));
    QVERIFY2(run.code == 0, qPrintable(run.errors));
    // The brackets tell an empty path from a missing report line: "path []" yields "[]", while no
    // line at all would yield an empty string.
    QCOMPARE(run.value(QStringLiteral("path")), QStringLiteral("[]"));
}

void ProgramTest::windowIsCentredOnAnXScreen_data()
{
    QTest::addColumn<QString>("screen");
    // Holds x, y, width and height. y is worked out from half the screen's height although the
    // window is 300 high: 1040 gives 520, and (1040 - 520) / 2 is 260.
    QTest::addColumn<QString>("geometry");

    // No window manager runs, so the whole screen is the available area and
    // the window lands exactly where the program asks.
    QTest::newRow("1920x1040") << "1920x1040x24" << "480 260 960 300";
    // Both halvings truncate: 1365 / 2 is 682 and (1365 - 682) / 2 is 341; 1041 / 2 is 520 and
    // (1041 - 520) / 2 is 260.
    QTest::newRow("odd sizes") << "1365x1041x24" << "341 260 682 300";
    QTest::newRow("1280x1024") << "1280x1024x24" << "320 256 640 300";
    // Half of 1024 is less than the form needs: centred at the 604 pixels it gets.
    QTest::newRow("1024x768") << "1024x768x24" << "210 192 604 300";
}

void ProgramTest::windowIsCentredOnAnXScreen()
{
    QFETCH(QString, screen);
    QFETCH(QString, geometry);
    ORVEK_SKIP_WITHOUT(QStringLiteral("Xvfb"));

    // Local to the test, so the display exists for the whole run and is taken down even when a
    // failing check returns early.
    XServer server;
    QVERIFY2(server.start(screen), qPrintable(server.error));
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("xcb")}, xEnvironment(server.display));

    QVERIFY2(run.finished, qPrintable(run.errors));
    QVERIFY2(run.code == 0, qPrintable(run.errors));
    QCOMPARE(run.value(QStringLiteral("geometry")), geometry);
}

void ProgramTest::highDensityScreenScalesTheWholeWindow_data()
{
    QTest::addColumn<int>("xftDpi");
    // Qt takes 96 dpi on X11 as scale one, so the expected ratio is xftDpi / 96.
    QTest::addColumn<int>("pixelRatio");

    QTest::newRow("96 dpi") << 96 << 1;
    QTest::newRow("192 dpi") << 192 << 2;
}

void ProgramTest::highDensityScreenScalesTheWholeWindow()
{
    QFETCH(int, xftDpi);
    QFETCH(int, pixelRatio);
    ORVEK_SKIP_WITHOUT(QStringLiteral("Xvfb"), QStringLiteral("xprop"));

    XServer server;
    QVERIFY2(server.start(QStringLiteral("3840x2160x24"), xftDpi), qPrintable(server.error));
    QProcessEnvironment environment = xEnvironment(server.display);
    // These variables can switch scaling off or set a factor or font DPI themselves. One inherited
    // from the developer's desktop would hide the effect of Xft.dpi.
    for (const char *setting : {"QT_ENABLE_HIGHDPI_SCALING", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_SCALE_FACTOR",
                                "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI"})
        environment.remove(QLatin1String(setting));
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("xcb")}, environment);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QVERIFY2(run.code == 0, qPrintable(run.errors));

    QCOMPARE(run.value(QStringLiteral("pixel ratio")), QString::number(pixelRatio));
    // The same window in the window's own pixels, each one drawn as ratio x ratio screen pixels.
    const int half = 1920 / pixelRatio;
    // At ratio 2, half is 960 and the expected text is "480 270 960 300"; at ratio 1 it is "960
    // 540 1920 300". The height stays 300 because it is given in the window's own pixels.
    QCOMPARE(run.value(QStringLiteral("geometry")),
             QStringLiteral("%1 %2 %3 300").arg(half / 2).arg(1080 / pixelRatio / 2).arg(half));
    // The grabbed picture is measured in screen pixels: 1920 by 300 at ratio 1, 1920 by 600 at
    // ratio 2.
    QCOMPARE(run.value(QStringLiteral("grab")), QStringLiteral("%1 %2").arg(half * pixelRatio).arg(300 * pixelRatio));
    const QStringList text = run.value(QStringLiteral("text height")).split(QLatin1Char(' '));
    QCOMPARE(text.size(), 3); // "<height> room <room>"
    // toInt gives 0 for text that is no number, so the first condition also rejects an unreadable
    // height.
    QVERIFY2(text[0].toInt() > 0 && text[0].toInt() <= text[2].toInt(),
             qPrintable(QStringLiteral("the text is cut: ") + run.value(QStringLiteral("text height"))));
}

void ProgramTest::qtOwnPartsSpeakSpanish_data()
{
    QTest::addColumn<QString>("language");

    QTest::newRow("Spanish system") << "es_ES.UTF-8";
    // The window is Spanish on any system; Qt's parts follow it.
    QTest::newRow("English system") << "en_US.UTF-8";
}

void ProgramTest::qtOwnPartsSpeakSpanish()
{
    QFETCH(QString, language);

    QProcessEnvironment environment = probeEnvironment();
    // These three take precedence over LANG for messages. Left in place, they would make both rows
    // run in the developer's own language.
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LC_MESSAGES"));
    environment.remove(QStringLiteral("LANGUAGE"));
    environment.insert(QStringLiteral("LANG"), language);
    environment.insert(QStringLiteral("PROBE_OPEN_DIALOG"), QStringLiteral("1"));
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("offscreen")}, environment);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QVERIFY2(run.code == 0, qPrintable(run.errors));

    // The probe joins the texts with a bar, and the ampersands mark the keyboard shortcuts, so a
    // changed shortcut or order fails as well as a changed word.
    QCOMPARE(run.value(QStringLiteral("dialog buttons")), QStringLiteral("&Abrir|Cancelar"));
    QCOMPARE(run.value(QStringLiteral("context menu")),
             QStringLiteral("&Deshacer|&Rehacer|Cor&tar|&Copiar|&Pegar|Borrar|Seleccionar todo"));
    // The window's own texts are not Qt's to translate.
    QCOMPARE(run.value(QStringLiteral("title")), QString::fromUtf8("Cambiar contraseña de archivo P12, AC ORVEK"));
    QCOMPARE(run.value(QStringLiteral("change button")), QStringLiteral("Cambiar"));
}

void ProgramTest::closingDuringAChangeWaitsForItToEnd()
{
    // The probe closes the window in the same turn of the event loop as the click, so the
    // change is always still running then. More iterations than usual make the wait a
    // real one; many more outlast the run's limit under LeakSanitizer's slow unwinder.
    ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("lenta.p12"));
    const QString pem = dir.filePath(QStringLiteral("todo.pem"));
    QProcess openssl;
    // The sample file is rebuilt in two steps, because the iteration count is set when a P12 file
    // is written: unpack it to PEM, then export it again with a count of 20000. One QProcess
    // serves both steps, so the first has to finish before the second starts.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkcs12"), QStringLiteral("-in"),
                   QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), QStringLiteral("-passin"),
                   QStringLiteral("pass:12345"), QStringLiteral("-nodes"), QStringLiteral("-out"), pem});
    QVERIFY2(openssl.waitForFinished(60000) && openssl.exitCode() == 0, openssl.readAllStandardError().constData());
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-in"), pem,
                   QStringLiteral("-passout"), QStringLiteral("pass:12345"), QStringLiteral("-iter"),
                   QStringLiteral("20000"), QStringLiteral("-out"), file});
    QVERIFY2(openssl.waitForFinished(60000) && openssl.exitCode() == 0, openssl.readAllStandardError().constData());
    // With -nodes the PEM file holds the private key unencrypted, so it is removed as soon as the
    // export is done, and the test fails if that does not work.
    QVERIFY(QFile::remove(pem));

    QProcessEnvironment environment = probeEnvironment();
    // Three lines: the file, its present password and the new one. A newline as separator leaves
    // spaces and punctuation usable in the values.
    environment.insert(QStringLiteral("PROBE_CHANGE"), file + QStringLiteral("\n12345\nNueva#2024"));
    const Run run = runProgram({QStringLiteral("-platform"), QStringLiteral("offscreen")}, environment);
    QVERIFY2(run.finished, qPrintable(run.errors));
    QCOMPARE(run.status, QProcess::NormalExit);
    QVERIFY2(run.code == 0, qPrintable(run.errors));

    // The window has to remain visible after the close request while the change is still running.
    QCOMPARE(run.value(QStringLiteral("visible after close")), QStringLiteral("1"));
    QCOMPARE(run.value(QStringLiteral("message")), QString::fromUtf8("[Contraseña actualizada correctamente.]"));
    // The message is only the program's own word. Opening the file with the openssl tool and the
    // new password shows that the change reached the disk.
    const testsupport::OpensslVerdict verdict = opensWith(file, QStringLiteral("Nueva#2024"));
    QVERIFY2(verdict, qPrintable(verdict.output));
}

// Guiless, since the windows live in the child process and the test itself needs no display.
QTEST_GUILESS_MAIN(ProgramTest)
#include "tst_program.moc"
