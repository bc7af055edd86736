/*
 * Drives the window as a user would, from the file dialog to the change button, and judges the
 * result by the file on disk and the sentence shown. Each test works on a copy in a temporary
 * folder, fills in the form, waits until the change button is enabled again and then looks at the
 * message, the fields and the file. Two further tests measure whether the library's sentences fit
 * the message line of a window at its smallest width. Tests that need the openssl tool to judge a
 * file are skipped where it is missing.
 */
#include "filedialogdriver.h"
#include "formwidgets.h"
#include "keymantle/sslcrypto.h"
#include "mainwindow.h"
#include <keymantle/private/status_p.h>
#include "support/files.h"
#include "support/peeropenssl.h"
#include "support/tools.h"
#include "typing.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTemporaryDir>
#include <QTest>

// A real file changed through the window, Qt's file dialog and the real
// key-store library, then checked with OpenSSL's command-line tool.
class EndToEndTest : public QObject
{
    Q_OBJECT

private:
    static testsupport::OpensslVerdict opensWith(const QString &file, const QString &password,
                                                 bool legacy = false);
    static QByteArray digestOf(const QString &file);
    // The library runs on the window's change thread; the form comes back when it ends.
    static bool changeEnds(const FormWidgets &form)
    {
        // The enabled button marks the end of a change. qWaitFor keeps the event loop turning,
        // without which a signal queued from the change thread would not be delivered.
        return QTest::qWaitFor([&] { return form.change->isEnabled(); }, 60000);
    }
    // "..." and the path typed into Qt's dialog, as a user picks the file.
    static bool chooseInDialog(const FormWidgets &form, const QString &file)
    {
        // The driver must exist before the click: the click returns only after the modal dialog
        // has closed, and until then the driver's timer, running in the dialog's event loop, is
        // what acts.
        FileDialogDriver choose([&](QFileDialog *dialog) { typePathAndAccept(dialog, file); });
        QTest::mouseClick(form.chooser, Qt::LeftButton);
        // Both parts are needed: a dialog that was rejected after the typing counts as handled
        // too, but leaves another text in the path field.
        return choose.handled() && form.path->text() == file;
    }
    static int textRoom(QLineEdit *line);
    static QString narrowWindowCuts(const QString &sentence);

private slots:
    void changePasswordOfARealFile_data();
    void changePasswordOfARealFile();
    void wrongCurrentPasswordIsReportedAndChangesNothing();
    void cancellingTheDialogChangesNothing();
    void commonFailuresFitTheNarrowestWindow_data();
    void commonFailuresFitTheNarrowestWindow();
    void everySentenceOfTheLibraryFitsTheNarrowestWindow_data();
    void everySentenceOfTheLibraryFitsTheNarrowestWindow();
};

// The width QLineEdit paints text in: inside its frame and text margins, less
// the two pixels it keeps at each side.
int EndToEndTest::textRoom(QLineEdit *line)
{
    // QLineEdit's own initStyleOption is protected, so the parts of the option that affect the
    // contents rectangle are filled in here by hand.
    QStyleOptionFrame option;
    option.initFrom(line);
    option.lineWidth = line->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, line);
    const QRect contents = line->style()->subElementRect(QStyle::SE_LineEditContents, &option, line);
    // With contents 300 pixels wide and no text margins, 296 are left for the text.
    return contents.marginsRemoved(line->textMargins()).width() - 2 * 2;
}

// Empty when the message line of a window at its minimum width (what a
// 1024-pixel screen gives) shows the sentence whole, else what it cuts off.
QString EndToEndTest::narrowWindowCuts(const QString &sentence)
{
    MainWindow window;
    // Qt's size on an X11 desktop; offscreen's default font is larger than any desktop's.
    window.setFont(QFont(QStringLiteral("Sans Serif"), 9));
    window.show();
    // The QVERIFY macros return nothing and so do not fit a function with a result; the problem is
    // reported as text, which callers treat as a failure because it is not empty.
    if (!windowExposed(&window))
        return QStringLiteral("(no window)");
    // The larger of the layout's minimum and the one set on the window applies: a hint of 480 and
    // a set minimum of 512 give 512. The height stays as it is.
    window.resize(window.minimumSizeHint().expandedTo(window.minimumSize()).width(), window.height());
    // Lets the layout give the message line its new width before it is measured.
    QCoreApplication::processEvents();
    QLineEdit *message = formWidgetsOf(window).message;
    const int room = textRoom(message);
    const QFontMetrics metrics = message->fontMetrics();
    if (metrics.horizontalAdvance(sentence) <= room)
        return QString();
    // The elided text ends in one ellipsis character, so its size less one is the number of
    // characters kept. If 41 characters come back, 40 of them are the sentence's own, and the
    // report quotes it from index 40 on.
    return QStringLiteral("%1 px of %2 shown: ...%3")
        .arg(room)
        .arg(metrics.horizontalAdvance(sentence))
        .arg(sentence.mid(metrics.elidedText(sentence, Qt::ElideRight, room).size() - 1));
}
// The password goes to the tool as UTF-8, which matters for the row with ñ and ú. The verdict
// serves as a yes or no and also carries the tool's output for the failure message.
testsupport::OpensslVerdict EndToEndTest::opensWith(const QString &file, const QString &password, bool legacy)
{
    testsupport::OpensslCheck check;
    check.legacy = legacy;
    return testsupport::opensslOpens(file, password.toUtf8(), check);
}

QByteArray EndToEndTest::digestOf(const QString &file)
{
    QFile f(file);
    // An unreadable file gives an empty array, which cannot equal a real digest of 32 bytes.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

void EndToEndTest::changePasswordOfARealFile_data()
{
    QTest::addColumn<QString>("vector");
    QTest::addColumn<QString>("currentPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<bool>("legacy"); // OpenSSL 3 reads RC2 and 3DES only with -legacy

    QTest::newRow("AES, ASCII password") << "openssl-cmp-signer.p12" << "12345" << "Nueva#2024" << false;
    // The library and OpenSSL have to encode the characters outside ASCII in the same way, or the
    // tool could not open the changed file.
    QTest::newRow("AES, password with ñ and accents")
        << "openssl-cmp-signer.p12" << "12345" << QString::fromUtf8("Señal ñandú#1") << false;
    QTest::newRow("RC2 and 3DES") << "pyca-cert-rc2-key-3des.p12" << "cryptography" << "Nueva#2024" << true;
}

void EndToEndTest::changePasswordOfARealFile()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
    QFETCH(QString, vector);
    QFETCH(QString, currentPassword);
    QFETCH(QString, newPassword);
    QFETCH(bool, legacy);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("firma.p12"));
    QVERIFY(!testsupport::copyFixture(QStringLiteral("vectors/") + vector, file).isEmpty());
    // The starting point is proved first: unless the current password opens the file now, its
    // refusal at the end would say nothing about the change.
    const testsupport::OpensslVerdict original = opensWith(file, currentPassword, legacy);
    QVERIFY2(original, qPrintable(original.output));

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const FormWidgets form = formWidgetsOf(window);

    QVERIFY2(chooseInDialog(form, file), qPrintable(form.path->text()));

    typeText(form.current, currentPassword);
    typeText(form.fresh, newPassword);
    typeText(form.confirmation, newPassword);
    QTest::mouseClick(form.change, Qt::LeftButton);
    QVERIFY(changeEnds(form));

    QCOMPARE(form.message->text(), QString::fromUtf8("Contraseña actualizada correctamente."));
    // After a success all four input fields are empty, so neither passwords nor the path stay on
    // the form.
    QVERIFY(form.path->text().isEmpty() && form.current->text().isEmpty());
    QVERIFY(form.fresh->text().isEmpty() && form.confirmation->text().isEmpty());
    const testsupport::OpensslVerdict withNew = opensWith(file, newPassword, legacy);
    QVERIFY2(withNew, qPrintable(withNew.output));
    // Opening with the new password is half the proof; the old one must also have stopped working.
    const testsupport::OpensslVerdict withCurrent = opensWith(file, currentPassword, legacy);
    QVERIFY2(!withCurrent, qPrintable(withCurrent.output));
}

void EndToEndTest::wrongCurrentPasswordIsReportedAndChangesNothing()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("firma.p12"));
    // The library is asked directly about this second copy, so the file that the window works on
    // stays untouched until the window's own attempt.
    const QString twin = dir.filePath(QStringLiteral("gemelo.p12"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), file));
    QVERIFY(QFile::copy(file, twin));
    const QByteArray before = digestOf(file);

    // The library's own sentence for this failure, asked directly.
    QString libraryText;
    keymantle::SslCrypto direct;
    QVERIFY(!direct.changePassword(twin, QStringLiteral("54321"), QStringLiteral("Nueva#2024"), libraryText));
    QVERIFY(!libraryText.isEmpty());

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const FormWidgets form = formWidgetsOf(window);

    QVERIFY2(chooseInDialog(form, file), qPrintable(form.path->text()));
    typeText(form.current, QStringLiteral("54321"));
    typeText(form.fresh, QStringLiteral("Nueva#2024"));
    typeText(form.confirmation, QStringLiteral("Nueva#2024"));
    QTest::keyClick(form.confirmation, Qt::Key_Return);
    QVERIFY(changeEnds(form));

    // The window must show the library's sentence as it is, and that sentence must not quote the
    // password that was tried.
    QCOMPARE(form.message->text(), libraryText);
    QVERIFY(!form.message->text().contains(QStringLiteral("54321")));
    // After a failure just the current password is emptied. The path and both new password fields
    // keep their text, so the user retypes one field and tries again.
    QVERIFY(form.current->text().isEmpty());
    QCOMPARE(form.path->text(), file);
    QCOMPARE(form.fresh->text(), QStringLiteral("Nueva#2024"));
    QCOMPARE(form.confirmation->text(), QStringLiteral("Nueva#2024"));
    // The equal digest shows that not one byte changed, not merely that the old password still
    // opens the file.
    QCOMPARE(digestOf(file), before);
    const testsupport::OpensslVerdict unchanged = opensWith(file, QStringLiteral("12345"));
    QVERIFY2(unchanged, qPrintable(unchanged.output));
}

void EndToEndTest::cancellingTheDialogChangesNothing()
{
    ORVEK_SKIP_WITHOUT(QStringLiteral("openssl"));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("firma.p12"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), file));
    const QByteArray before = digestOf(file);

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const FormWidgets form = formWidgetsOf(window);

    // A file is chosen first, so that the cancelled dialog below has a path to clear.
    QVERIFY2(chooseInDialog(form, file), qPrintable(form.path->text()));

    // This dialog is rejected as soon as it is found; handled() then tells a cancelled dialog from
    // one that did not appear.
    FileDialogDriver cancel([](QFileDialog *dialog) { dialog->reject(); });
    QTest::mouseClick(form.chooser, Qt::LeftButton);
    QVERIFY(cancel.handled());
    QVERIFY(form.path->text().isEmpty());

    // With no file the library is asked about the empty path and refuses.
    typeText(form.current, QStringLiteral("12345"));
    typeText(form.fresh, QStringLiteral("Nueva#2024"));
    typeText(form.confirmation, QStringLiteral("Nueva#2024"));
    QTest::mouseClick(form.change, Qt::LeftButton);
    QVERIFY(changeEnds(form));
    // The wording belongs to the library, so the test asks just for some sentence other than the
    // one for success.
    QVERIFY(!form.message->text().isEmpty());
    QVERIFY(form.message->text() != QString::fromUtf8("Contraseña actualizada correctamente."));
    QVERIFY(form.current->text().isEmpty());
    QCOMPARE(digestOf(file), before);
    const testsupport::OpensslVerdict unchanged = opensWith(file, QStringLiteral("12345"));
    QVERIFY2(unchanged, qPrintable(unchanged.output));
}

void EndToEndTest::commonFailuresFitTheNarrowestWindow_data()
{
    QTest::addColumn<QString>("failure");

    // The texts on the right pick the branch in the test below; any text it does not compare with
    // falls through to the damaged file.
    QTest::newRow("no file chosen") << "no file";
    QTest::newRow("file moved away") << "missing";
    QTest::newRow("wrong current password") << "wrong password";
    QTest::newRow("not a key-store file") << "damaged";
}

// The library's own sentence for each failure, shown by the real window.
void EndToEndTest::commonFailuresFitTheNarrowestWindow()
{
    QFETCH(QString, failure);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString file = dir.filePath(QStringLiteral("certificado de firma.p12"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), file));
    QString password = QStringLiteral("12345");
    if (failure == QLatin1String("no file")) {
        file.clear();
    } else if (failure == QLatin1String("missing")) {
        QVERIFY(QFile::remove(file));
    } else if (failure == QLatin1String("wrong password")) {
        password = QStringLiteral("54321");
    } else {
        // The file keeps its name but now holds plain text. QFile closes it at the end of this
        // block, so the bytes are written before the window reads them.
        QFile damaged(file);
        QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write("Esto no es un archivo P12.\n");
    }

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const FormWidgets form = formWidgetsOf(window);
    // Set directly, because the dialog could not be used to pick an empty path or a file that is
    // gone.
    form.path->setText(file);
    typeText(form.current, password);
    typeText(form.fresh, QStringLiteral("Nueva#2024"));
    typeText(form.confirmation, QStringLiteral("Nueva#2024"));
    QTest::mouseClick(form.change, Qt::LeftButton);
    QVERIFY(changeEnds(form));
    const QString sentence = form.message->text();
    // An empty sentence would fit any width, and the one for success would mean that the failure
    // did not happen; either would make the measurement worthless.
    QVERIFY(!sentence.isEmpty());
    QVERIFY(sentence != QString::fromUtf8("Contraseña actualizada correctamente."));

    // Measured in a second window, made narrow with a desktop font, while the first one was used
    // just to obtain the sentence.
    const QString cut = narrowWindowCuts(sentence);
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
}

void EndToEndTest::everySentenceOfTheLibraryFitsTheNarrowestWindow_data()
{
    QTest::addColumn<QString>("sentence");

    // Taken from the library itself, with the widest details it gives; most
    // come only from a real disk, a hostile file or an unprivileged user, and
    // their own tests bring them about.
    int rows = 0;
    // One row for each status the library lists, named by the library, so a sentence added there
    // is measured without a change here.
    for (const keymantle::StatusExample &example : keymantle::everyStatus()) {
        QTest::newRow(example.name) << example.status.message();
        ++rows;
    }
    // An empty list would leave nothing to measure, so it counts as a failure and not as a pass.
    if (rows == 0)
        QFAIL("the library lists no sentence");
}

void EndToEndTest::everySentenceOfTheLibraryFitsTheNarrowestWindow()
{
    QFETCH(QString, sentence);
    const QString cut = narrowWindowCuts(sentence);
    // The failure message gives the room, the width needed and the part cut off, which tells how
    // much a sentence has to be shortened.
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
}

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
