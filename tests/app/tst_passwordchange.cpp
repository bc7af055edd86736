/*
 * Drives the password change and the file chooser through the real widgets, while a scripted
 * double stands in for the library and records the calls it gets. A test first writes the answer
 * into cryptoScript(), then shows a window, fills the form, triggers the change and waits for it
 * to end before it reads the fields, the message and the recorded calls. To observe the time in
 * between, a test holds cryptoGate() before the trigger and releases it later, which stops the
 * library call half way. Script and gate are shared by all tests, so init() and cleanup() put them
 * back around every row. File dialogs are answered by a FileDialogDriver that has to exist before
 * the chooser is clicked.
 */
#include "filedialogdriver.h"
#include "formwidgets.h"
#include "mainwindow.h"
#include "typing.h"
#include "scriptedcrypto.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// The change and choose actions through the real widgets, with the key-store
// library replaced by a double whose answers each row scripts.
class PasswordChangeTest : public QObject
{
    Q_OBJECT

private:
    using Form = FormWidgets;

    // The result points at widgets owned by the window, so it must not be used after the window is
    // gone.
    static Form formOf(MainWindow &window) { return formWidgetsOf(window); }

    // The two ways a user can start a change. Any trigger other than "click" means Return in the
    // confirmation field, so a misspelt name in a row would silently test that path.
    static void startChange(const Form &form, const QString &trigger)
    {
        if (trigger == QLatin1String("click"))
            QTest::mouseClick(form.change, Qt::LeftButton);
        else
            QTest::keyClick(form.confirmation, Qt::Key_Return);
    }

    // A change that reaches the library ends on a later turn of the event loop.
    static bool changeEnds(const Form &form)
    {
        // The change button doubles as the busy flag: it is disabled for as long as a change runs.
        // This relies on the trigger having disabled it before returning. A change refused by
        // validation never disables it, so the wait ends at once; after ten seconds the result is
        // false.
        return QTest::qWaitFor([&] { return form.change->isEnabled(); }, 10000);
    }

    static void fillForm(const Form &form, const QString &current, const QString &fresh,
                         const QString &confirmation)
    {
        // The path field is read-only and would ignore typed text, so it is set directly; the
        // others get key events as from a user.
        form.path->setText(QStringLiteral("/home/ana/firma.p12"));
        typeText(form.current, current);
        typeText(form.fresh, fresh);
        typeText(form.confirmation, confirmation);
    }

    // One row of outcomes(): what is typed, what the scripted library answers
    // (if the change reaches it) and what the form shows afterwards.
    struct Outcome
    {
        QString path;
        QString current;
        QString fresh;
        QString confirmation;
        // Stays false unless serviceSucceeds() or serviceFails() is called, so a row without
        // either one expects validation to stop the change before the library.
        bool reachesService = false;
        bool serviceResult = true;
        // Kept apart from serviceText because a library that sets an empty error text and one that
        // leaves the text alone are two different cases, each with its own row.
        bool serviceSetsText = false;
        QString serviceText;
        // Scripts a library that has already replaced the file when it reports failure; the form
        // is then expected to empty its fields as after a success.
        bool replacesWithoutCheck = false;
        QStringList fieldsAfter; // path, current, new, confirmation
        QString message;

        // Starts a chain such as typed(...).serviceFails().leaves(...).shows(...). Each step works
        // on a copy and returns it, so the steps may come in any order and a shared start is never
        // altered.
        static Outcome typed(const QString &path, const QString &current, const QString &fresh,
                             const QString &confirmation)
        {
            Outcome row;
            row.path = path;
            row.current = current;
            row.fresh = fresh;
            row.confirmation = confirmation;
            return row;
        }
        Outcome serviceSucceeds() const { return answered(true); }
        Outcome serviceFails() const { return answered(false); }
        Outcome serviceSetsTextTo(const QString &text) const
        {
            Outcome row = *this;
            row.serviceSetsText = true;
            row.serviceText = text;
            return row;
        }
        Outcome afterReplacingTheFile() const
        {
            Outcome row = *this;
            row.replacesWithoutCheck = true;
            return row;
        }
        Outcome leaves(const QStringList &fields) const
        {
            Outcome row = *this;
            row.fieldsAfter = fields;
            return row;
        }
        Outcome shows(const QString &text) const
        {
            Outcome row = *this;
            row.message = text;
            return row;
        }

    private:
        // Sets the result and reachesService together, so a row cannot script an answer for a call
        // it does not expect.
        Outcome answered(bool result) const
        {
            Outcome row = *this;
            row.reachesService = true;
            row.serviceResult = result;
            return row;
        }
    };

    static void addTriggerRows(const char *name, const Outcome &row);

private slots:
    void init();
    void cleanup();
    void outcomes_data();
    void outcomes();
    void returnElsewhereStartsNoChange_data();
    void returnElsewhereStartsNoChange();
    void changingAgainAfterSuccessMeetsThePolicy();
    void messageStaysUntilTheNextAttempt();
    void chooserPutsTheChosenPathInTheField();
    void cancellingEmptiesThePathAndKeepsTheRest();
    void dialogStartsInTheFolderOfTheLastChoice();
    void formIsBusyWhileTheLibraryWorks();
    void inputDuringAChangeIsDropped_data();
    void inputDuringAChangeIsDropped();
    void focusStaysWhereTheUserPutIt_data();
    void focusStaysWhereTheUserPutIt();
};

// These are UTF-8 bytes with accented letters, so they go through QString::fromUtf8() before use;
// a Latin-1 conversion would garble them. They have to match the window's own wording to the
// letter, line break included.
static const char *const mismatchText = "La nueva contraseña y su confirmación no coinciden.";
static const char *const policyText =
    "La nueva contraseña debe tener al menos 8 caracteres,\nincluyendo letras, números y símbolos.";
static const char *const successText = "Contraseña actualizada correctamente.";
static const char *const failureText = "Error actualizando contraseña.";
static const char *const busyText = "Cambiando la contraseña; puede tardar unos segundos…";

// Qt Test calls this before every data row, not just once per test. Assigning a new script also
// empties the recorded calls, without which the checks for exactly one call would count those of
// earlier rows.
void PasswordChangeTest::init()
{
    cryptoScript() = CryptoScript();
}

// QVERIFY and QCOMPARE leave the test function when they fail, so a test may end between hold()
// and release(). Releasing here as well keeps a closed gate from reaching the next row.
void PasswordChangeTest::cleanup()
{
    cryptoGate().release();
}

// Adds each outcome twice, once per trigger, since both ways of starting a change have to end the
// same: "mismatch" becomes "mismatch, click" and "mismatch, return".
void PasswordChangeTest::addTriggerRows(const char *name, const Outcome &row)
{
    for (const char *trigger : {"click", "return"}) {
        // The values must follow the order of the addColumn() calls in outcomes_data(). Qt Test
        // checks the types but not the meaning, so two neighbouring strings swapped here would go
        // unnoticed until a row failed oddly.
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(name), QLatin1String(trigger))))
            << QString::fromLatin1(trigger) << row.path << row.current << row.fresh << row.confirmation
            << row.serviceResult << row.serviceSetsText << row.serviceText << row.replacesWithoutCheck
            << row.reachesService << row.fieldsAfter << row.message;
    }
}

void PasswordChangeTest::outcomes_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("serviceResult");
    QTest::addColumn<bool>("serviceSetsText");
    QTest::addColumn<QString>("serviceText");
    QTest::addColumn<bool>("replacesWithoutCheck");
    QTest::addColumn<bool>("reachesService");
    QTest::addColumn<QStringList>("fieldsAfter"); // path, current, new, confirmation
    QTest::addColumn<QString>("message");

    const QString path = QStringLiteral("/home/ana/firma.p12");
    const QString current = QStringLiteral("actual-1");
    // Has letters, one of them outside ASCII, digits and a symbol in ten characters, so it meets
    // the policy and also shows that accented input reaches the library unchanged.
    const QString strong = QString::fromUtf8("Señal#2024");
    const QString none;

    // After a refusal by validation the path and the current password stay, and only the new pair
    // has to be typed again.
    const QStringList kept{path, current, none, none};
    const QStringList emptied{none, none, none, none};
    // After a failure reported by the library it is the other way round: the current password is
    // cleared and the new pair stays for another try.
    const QStringList retry{path, none, strong, strong};
    const QString mismatch = QString::fromUtf8(mismatchText);
    const QString policy = QString::fromUtf8(policyText);
    const QString success = QString::fromUtf8(successText);
    const QString failure = QString::fromUtf8(failureText);

    addTriggerRows("mismatch",
                   Outcome::typed(path, current, strong, strong + QLatin1Char('x')).leaves(kept).shows(mismatch));
    // Both entries also break the policy, being three letters long. Expecting the mismatch text
    // fixes the order of the two checks.
    addTriggerRows("mismatch before policy",
                   Outcome::typed(path, current, QStringLiteral("abc"), QStringLiteral("abd"))
                       .leaves(kept)
                       .shows(mismatch));
    // Only the first letter differs, as toLower() turns the capital S into a small one; the
    // comparison has to respect case.
    addTriggerRows("mismatch in letter case only",
                   Outcome::typed(path, current, strong, strong.toLower()).leaves(kept).shows(mismatch));
    // Together with the leading space below, this shows that passwords are compared as typed;
    // trimming either field would make them match.
    addTriggerRows("mismatch by a trailing space",
                   Outcome::typed(path, current, strong, strong + QLatin1Char(' ')).leaves(kept).shows(mismatch));
    addTriggerRows("mismatch by a leading space",
                   Outcome::typed(path, current, strong, QLatin1Char(' ') + strong).leaves(kept).shows(mismatch));
    // Eleven letters satisfy the minimum of eight, so it is the absence of digits and symbols that
    // has to trigger the refusal.
    addTriggerRows("policy failure",
                   Outcome::typed(path, current, QStringLiteral("clavesegura"), QStringLiteral("clavesegura"))
                       .leaves(kept)
                       .shows(policy));
    // Two empty entries are equal, so the mismatch check lets them through and the policy is what
    // refuses them.
    addTriggerRows("every field empty", Outcome::typed(none, none, none, none).leaves(emptied).shows(policy));
    addTriggerRows("success",
                   Outcome::typed(path, current, strong, strong).serviceSucceeds().leaves(emptied).shows(success));
    // A text left behind by the library must not replace the success message; the result alone
    // decides which one is shown.
    addTriggerRows("success with an error text set",
                   Outcome::typed(path, current, strong, strong)
                       .serviceSucceeds()
                       .serviceSetsTextTo(QStringLiteral("Texto que no debe verse."))
                       .leaves(emptied)
                       .shows(success));
    const QString wrongPassword = QString::fromUtf8("La contraseña actual no es correcta.");
    addTriggerRows("failure with a text",
                   Outcome::typed(path, current, strong, strong)
                       .serviceFails()
                       .serviceSetsTextTo(wrongPassword)
                       .leaves(retry)
                       .shows(wrongPassword));
    // An empty text would leave the user without an explanation, so the general failure message is
    // expected, just as in the next row where the library sets nothing.
    addTriggerRows("failure with an empty text",
                   Outcome::typed(path, current, strong, strong)
                       .serviceFails()
                       .serviceSetsTextTo(none)
                       .leaves(retry)
                       .shows(failure));
    addTriggerRows("failure leaving the text alone",
                   Outcome::typed(path, current, strong, strong).serviceFails().leaves(retry).shows(failure));
    const QString cannotOpen = QStringLiteral("No se pudo abrir el archivo.");
    // The form does not check for a missing path itself. The empty path is passed on, and the
    // library's own text is what the user sees.
    addTriggerRows("no file chosen still reaches the service",
                   Outcome::typed(none, current, strong, strong)
                       .serviceFails()
                       .serviceSetsTextTo(cannotOpen)
                       .leaves({none, none, strong, strong})
                       .shows(cannotOpen));
    // An empty current password is not refused by the form either: the change reaches the library
    // and may succeed.
    addTriggerRows("empty current password reaches the service",
                   Outcome::typed(path, none, strong, strong).serviceSucceeds().leaves(emptied).shows(success));
    // The one false after the file was replaced: the old password opens nothing, so nothing is kept for a retry.
    const QString notConfirmed = QString::fromUtf8("Se ha cambiado la contraseña, pero no se pudo comprobar.");
    addTriggerRows("changed but not confirmed",
                   Outcome::typed(path, current, strong, strong)
                       .serviceFails()
                       .serviceSetsTextTo(notConfirmed)
                       .afterReplacingTheFile()
                       .leaves(emptied)
                       .shows(notConfirmed));
    // The field has a single line, so this shows that text after the line break is not dropped
    // from what it holds.
    const QString twoLines = QStringLiteral("Primera l\u00ednea.\nSegunda l\u00ednea.");
    addTriggerRows("multi-line error text shown whole",
                   Outcome::typed(path, current, strong, strong)
                       .serviceFails()
                       .serviceSetsTextTo(twoLines)
                       .leaves(retry)
                       .shows(twoLines));
    // Repeated three times to be wider than the field; outcomes() then checks that the view starts
    // at the beginning and the tooltip has the whole text.
    const QString longText = QString::fromUtf8("No se ha guardado la nueva contraseña: otra ventana o programa "
                                               "cambió el archivo mientras tanto. ").repeated(3);
    addTriggerRows("error text longer than the line",
                   Outcome::typed(path, current, strong, strong)
                       .serviceFails()
                       .serviceSetsTextTo(longText)
                       .leaves(retry)
                       .shows(longText));
}

void PasswordChangeTest::outcomes()
{
    QFETCH(QString, trigger);
    QFETCH(QString, path);
    QFETCH(QString, current);
    QFETCH(QString, fresh);
    QFETCH(QString, confirmation);
    QFETCH(bool, serviceResult);
    QFETCH(bool, serviceSetsText);
    QFETCH(QString, serviceText);
    QFETCH(bool, replacesWithoutCheck);
    QFETCH(bool, reachesService);
    QFETCH(QStringList, fieldsAfter);
    QFETCH(QString, message);

    // Scripted before the change starts, because the library is called from another thread and
    // must find its answers ready.
    cryptoScript().result = serviceResult;
    cryptoScript().setsErrorText = serviceSetsText;
    cryptoScript().errorText = serviceText;
    cryptoScript().replacesWithoutCheck = replacesWithoutCheck;

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const Form form = formOf(window);
    form.path->setText(path); // only the chooser fills it; its own test drives the dialog
    typeText(form.current, current);
    typeText(form.fresh, fresh);
    typeText(form.confirmation, confirmation);
    // An old message in place, so that a change which forgot to write its result would leave this
    // text and fail the comparison.
    form.message->setText(QStringLiteral("mensaje anterior"));

    startChange(form, trigger);
    // All reading of calls and fields has to come after this wait; until then the worker may still
    // be adding to the list.
    QVERIFY(changeEnds(form));

    // A reference to the live list in the shared script, not a copy of it.
    const QVector<CryptoCall> &calls = cryptoScript().calls;
    // Comes before any access to calls[0], so a call that never happened fails here rather than
    // reading past the end.
    QCOMPARE(calls.size(), reachesService ? 1 : 0);
    if (reachesService) {
        QCOMPARE(calls[0].path, path);
        QCOMPARE(calls[0].currentPassword, current);
        QCOMPARE(calls[0].newPassword, fresh);
        // The library must be handed an empty error text, otherwise a failure that sets none could
        // show something left from before.
        QVERIFY(calls[0].errorOnEntry.isEmpty());
    }
    // Same order as fieldsAfter: path, current, new, confirmation. Comparing whole lists reports
    // which field is wrong.
    const QStringList after{form.path->text(), form.current->text(), form.fresh->text(),
                            form.confirmation->text()};
    QCOMPARE(after, fieldsAfter);
    QCOMPARE(form.message->text(), message);
    QCOMPARE(form.message->cursorPosition(), 0); // the sentence is read from its start
    QCOMPARE(form.message->toolTip(), message);  // and whole, where the line cuts it off
}

// The confirmation field is the one left out, since Return there does start a change. The two
// read-only fields are included because they can have the focus too.
void PasswordChangeTest::returnElsewhereStartsNoChange_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("passwEdit") << "passwEdit";
    QTest::newRow("newPasswEdit") << "newPasswEdit";
    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit";
    QTest::newRow("editMessage") << "editMessage";
}

void PasswordChangeTest::returnElsewhereStartsNoChange()
{
    QFETCH(QString, field);
    cryptoScript().result = true;

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const Form form = formOf(window);
    // The form is filled so that a change would pass validation; with weaker input an unwanted
    // start could be refused and look like no start at all.
    const QString strong = QStringLiteral("Clave#2024");
    form.path->setText(QStringLiteral("/tmp/firma.p12"));
    typeText(form.current, QStringLiteral("actual"));
    typeText(form.fresh, strong);
    typeText(form.confirmation, strong);

    QTest::keyClick(window.findChild<QLineEdit *>(field), Qt::Key_Return);

    // A change that had started would have made the form busy at once.
    QVERIFY(form.change->isEnabled());
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(form.message->text().isEmpty());
    QCOMPARE(form.current->text(), QStringLiteral("actual"));
    QCOMPARE(form.fresh->text(), strong);
    QCOMPARE(form.confirmation->text(), strong);

    // Its thread reaches the library later. Any change started meanwhile keeps
    // the form busy until it ends, so the click below would be dropped and the
    // one call the library gets would carry the first current password.
    form.current->setText(QStringLiteral("otra"));
    QTest::mouseClick(form.change, Qt::LeftButton);
    QVERIFY(changeEnds(form));
    QCOMPARE(cryptoScript().calls.size(), 1);
    QCOMPARE(cryptoScript().calls[0].currentPassword, QStringLiteral("otra"));
}

// A success empties the fields, so a second click finds two equal, empty new passwords and has to
// end in the policy message instead of another library call.
void PasswordChangeTest::changingAgainAfterSuccessMeetsThePolicy()
{
    cryptoScript().result = true;
    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const Form form = formOf(window);
    form.path->setText(QStringLiteral("/tmp/firma.p12"));
    // The current password is left empty on purpose here; the form accepts that, as a row of
    // outcomes_data() shows.
    typeText(form.fresh, QStringLiteral("Clave#2024"));
    typeText(form.confirmation, QStringLiteral("Clave#2024"));
    QTest::mouseClick(form.change, Qt::LeftButton);
    QVERIFY(changeEnds(form));
    QCOMPARE(form.message->text(), QString::fromUtf8(successText));

    QTest::mouseClick(form.change, Qt::LeftButton);
    // Read without waiting: a refusal by validation is complete when the click returns, and the
    // count still being 1 shows the library was not called again.
    QCOMPARE(cryptoScript().calls.size(), 1);
    QCOMPARE(form.message->text(), QString::fromUtf8(policyText));
}

void PasswordChangeTest::messageStaysUntilTheNextAttempt()
{
    cryptoScript().result = false;
    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const Form form = formOf(window);
    // "uno" and "dos" differ, so the attempt is refused for the mismatch and the script's result
    // is never asked for.
    typeText(form.fresh, QStringLiteral("uno"));
    typeText(form.confirmation, QStringLiteral("dos"));
    QTest::mouseClick(form.change, Qt::LeftButton);
    QCOMPARE(form.message->text(), QString::fromUtf8(mismatchText));

    // Created before the click, because the dialog blocks the test until something answers it.
    FileDialogDriver cancel([](QFileDialog *dialog) { dialog->reject(); });
    QTest::mouseClick(form.chooser, Qt::LeftButton);
    QVERIFY(cancel.handled());
    // Neither a cancelled dialog nor further typing counts as an attempt, so the old message has
    // to survive both.
    typeText(form.current, QStringLiteral("otra"));
    QCOMPARE(form.message->text(), QString::fromUtf8(mismatchText));
}

void PasswordChangeTest::chooserPutsTheChosenPathInTheField()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A space and a non-ASCII letter, to show that the path passes through the dialog and into the
    // field undamaged.
    const QString file = dir.filePath(QString::fromUtf8("mi firma ñ.p12"));
    // ORVEK_TEST_DATA has to be a string literal, as it is joined with the rest of the path at
    // compile time. The copy gives the dialog an existing file to accept under the awkward name.
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"), file));

    MainWindow window;
    window.show();
    // Needs the active window, not just an exposed one, because typing into the dialog and the
    // focus check below depend on keyboard focus.
    QVERIFY(windowActive(&window));
    const Form form = formOf(window);
    typeText(form.current, QStringLiteral("actual"));
    form.message->setText(QStringLiteral("mensaje anterior"));

    // Qt's dialog keeps its folder history there (QtProject.conf in the tests'
    // own home, the registry on Windows); the README says so.
    QSettings dialogSettings(QSettings::UserScope, QStringLiteral("QtProject"));
    // Without removing the old entry, the check at the end could be satisfied by an earlier run.
    // sync() writes the removal out before the dialog reads its settings.
    dialogSettings.remove(QStringLiteral("FileDialog/lastVisited"));
    dialogSettings.sync();

    FileDialogDriver choose([&](QFileDialog *dialog) { typePathAndAccept(dialog, file); });
    QTest::mouseClick(form.chooser, Qt::LeftButton);

    QVERIFY(choose.handled());
    QCOMPARE(choose.title, QStringLiteral("Seleccione archivo P12"));
    QCOMPARE(choose.nameFilters, QStringList{QStringLiteral("Archivo P12 (*.p12 *.pfx)")});
    // The driver works on Qt's own dialog widgets; a native dialog of the platform would offer it
    // nothing to type into.
    QVERIFY(choose.nativeDialogDisabled);
    QVERIFY(choose.modal);
    QCOMPARE(choose.parentWidget, static_cast<QObject *>(&window));

    QCOMPARE(form.path->text(), file);
    QCOMPARE(form.current->text(), QStringLiteral("actual"));
    QCOMPARE(form.message->text(), QStringLiteral("mensaje anterior"));
    QVERIFY(cryptoScript().calls.isEmpty());
    // After a choice the focus moves on to the current password, the next thing to fill in; after
    // a cancel it stays on the chooser, as the next test checks.
    QCOMPARE(window.focusWidget(), static_cast<QWidget *>(form.current));
    // Reads the stored settings again, so the value compared below is what the dialog left there
    // and not this object's earlier view.
    dialogSettings.sync();
    QVERIFY2(!dialogSettings.value(QStringLiteral("FileDialog/lastVisited")).toString().isEmpty(),
             qPrintable(dialogSettings.fileName()));
}

void PasswordChangeTest::cancellingEmptiesThePathAndKeepsTheRest()
{
    MainWindow window;
    window.show();
    QVERIFY(windowActive(&window));
    const Form form = formOf(window);
    // Given a path first, so that the empty field below is the work of the cancel and not just its
    // initial state.
    form.path->setText(QStringLiteral("/home/ana/firma.p12"));
    typeText(form.current, QStringLiteral("actual"));
    typeText(form.fresh, QStringLiteral("Clave#2024"));

    // Rejecting is how a user's Cancel or Escape ends the dialog, without any choice of file.
    FileDialogDriver cancel([](QFileDialog *dialog) { dialog->reject(); });
    QTest::mouseClick(form.chooser, Qt::LeftButton);

    QVERIFY(cancel.handled());
    QVERIFY(form.path->text().isEmpty());
    QCOMPARE(form.current->text(), QStringLiteral("actual"));
    QCOMPARE(form.fresh->text(), QStringLiteral("Clave#2024"));
    QVERIFY(form.message->text().isEmpty());
    QVERIFY(cryptoScript().calls.isEmpty());
    QCOMPARE(window.focusWidget(), static_cast<QWidget *>(form.chooser));
}

// The window gives the dialog no folder of its own: Qt starts it in the
// program's working folder (what a shortcut's start folder sets), and later
// in the folder where the user last chose a file.
void PasswordChangeTest::dialogStartsInTheFolderOfTheLastChoice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = QDir(dir.path()).filePath(QString::fromUtf8("firmas de Ana ñ"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(QStringLiteral(ORVEK_TEST_DATA "/vectors/openssl-cmp-signer.p12"),
                        QDir(folder).filePath(QStringLiteral("firma.p12"))));
    QSettings dialogSettings(QSettings::UserScope, QStringLiteral("QtProject"));
    // Used before the test, so that the dialog has no remembered folder to start in, and after it,
    // so that later tests are not sent to a temporary folder that no longer exists.
    const auto forget = [&] {
        dialogSettings.remove(QStringLiteral("FileDialog/lastVisited"));
        dialogSettings.sync();
    };
    forget();
    // The guard also runs when a failed check leaves the test early. It is declared after
    // dialogSettings and so is destroyed before it, while the lambda's reference is still valid.
    const auto forgetAfterwards = qScopeGuard(forget);

    MainWindow window;
    window.show();
    QVERIFY(windowActive(&window));
    const Form form = formOf(window);

    // Into the folder first, then the file by its name.
    bool entered = false;
    // Both branches close the dialog. If the folder could not be entered, rejecting it lets the
    // click return, and the check on entered then reports the failure.
    FileDialogDriver choose([&](QFileDialog *dialog) {
        entered = typeFolderAndEnter(dialog, folder);
        if (entered)
            typePathAndAccept(dialog, QStringLiteral("firma.p12"));
        else
            dialog->reject();
    });
    QTest::mouseClick(form.chooser, Qt::LeftButton);
    QVERIFY(choose.handled());
    QVERIFY(entered);
    // Compares the folder in which the dialog opened, although the handler moved it elsewhere
    // afterwards. Canonical paths are used throughout because a temporary or working folder may be
    // reached through a symbolic link.
    QCOMPARE(QDir(choose.directory).canonicalPath(), QDir::current().canonicalPath());
    QCOMPARE(QFileInfo(form.path->text()).canonicalFilePath(),
             QFileInfo(QDir(folder).filePath(QStringLiteral("firma.p12"))).canonicalFilePath());

    // The second dialog is only opened to see where it starts; cancelling it is enough.
    FileDialogDriver again([](QFileDialog *dialog) { dialog->reject(); });
    QTest::mouseClick(form.chooser, Qt::LeftButton);
    QVERIFY(again.handled());
    QCOMPARE(QDir(again.directory).canonicalPath(), QDir(folder).canonicalPath());
}

void PasswordChangeTest::formIsBusyWhileTheLibraryWorks()
{
    cryptoScript().result = false;
    cryptoScript().setsErrorText = true;
    cryptoScript().errorText = QStringLiteral("No se pudo abrir el archivo.");
    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const Form form = formOf(window);
    fillForm(form, QStringLiteral("actual"), QStringLiteral("Clave#2024"), QStringLiteral("Clave#2024"));
    // Text and tooltip both get an old value, so that the busy text has to replace each of them.
    form.message->setText(QStringLiteral("mensaje anterior"));
    form.message->setToolTip(QStringLiteral("mensaje anterior"));

    // The gate has to be closed before the click; closed afterwards, it could miss a library call
    // that had already gone through.
    cryptoGate().hold();
    QTest::mouseClick(form.change, Qt::LeftButton);
    // From here on the worker is known to be inside the library call, so the state checked below
    // is that of a running change and not a moment before or after it.
    QVERIFY(cryptoGate().waitForHeldCall(10000));

    // The list type is spelled out because the widgets have different classes, which a plain
    // braced list could not unite.
    for (QWidget *input : std::initializer_list<QWidget *>{form.path, form.current, form.fresh, form.confirmation,
                                                           form.chooser, form.change})
        QVERIFY2(!input->isEnabled(), qPrintable(input->objectName()));
    QVERIFY(form.message->isEnabled()); // its last text stays selectable once shown
    QCOMPARE(form.message->text(), QString::fromUtf8(busyText));
    QCOMPARE(form.message->toolTip(), QString::fromUtf8(busyText));
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);

    cryptoGate().release();
    QVERIFY(changeEnds(form));
    for (QWidget *input : std::initializer_list<QWidget *>{form.path, form.current, form.fresh, form.confirmation,
                                                           form.chooser, form.change})
        QVERIFY2(input->isEnabled(), qPrintable(input->objectName()));
    // Qt keeps override cursors on a stack, so null means that each one set was also restored; a
    // second one left over would still show here.
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(form.message->text(), QStringLiteral("No se pudo abrir el archivo."));
}

void PasswordChangeTest::inputDuringAChangeIsDropped_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("serviceResult");
    QTest::addColumn<QStringList>("fieldsAfter"); // path, current, new, confirmation
    QTest::addColumn<QString>("message");

    const QString path = QStringLiteral("/home/ana/firma.p12");
    const QString strong = QStringLiteral("Clave#2024");
    const QString wrong = QString::fromUtf8("La contraseña actual no es correcta.");
    const QString none;
    const QStringList emptied{none, none, none, none};
    // The expected state after a wrong password with nothing added by the extra input: current
    // cleared, new pair unchanged.
    const QStringList kept{path, none, strong, strong};

    // Three kinds of input with two results each give six rows, and the two single rows below make
    // eight. The extra input must not matter in either result.
    for (const char *input : {"second click", "second Return", "close"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, success").arg(QLatin1String(input))))
            << QString::fromLatin1(input) << true << emptied << QString::fromUtf8(successText);
        QTest::newRow(qPrintable(QStringLiteral("%1, wrong password").arg(QLatin1String(input))))
            << QString::fromLatin1(input) << false << kept << wrong;
    }
    QTest::newRow("click on the chooser") << "chooser" << false << kept << wrong;
    QTest::newRow("typing in the new password") << "typing" << false << kept << wrong;
}

void PasswordChangeTest::inputDuringAChangeIsDropped()
{
    QFETCH(QString, input);
    QFETCH(bool, serviceResult);
    QFETCH(QStringList, fieldsAfter);
    QFETCH(QString, message);

    cryptoScript().result = serviceResult;
    // Set in the success rows too, where the text must not appear.
    cryptoScript().setsErrorText = true;
    cryptoScript().errorText = QString::fromUtf8("La contraseña actual no es correcta.");
    MainWindow window;
    window.show();
    QVERIFY(windowActive(&window));
    const Form form = formOf(window);
    fillForm(form, QStringLiteral("actual"), QStringLiteral("Clave#2024"), QStringLiteral("Clave#2024"));
    // A dialog the chooser opened would block the test; this one records and closes it.
    FileDialogDriver dialogs([](QFileDialog *dialog) { dialog->reject(); });

    // Held first and clicked second, so that the input below certainly arrives while the change is
    // running.
    cryptoGate().hold();
    QTest::mouseClick(form.change, Qt::LeftButton);
    QVERIFY(cryptoGate().waitForHeldCall(10000));

    if (input == QLatin1String("second click")) {
        QTest::mouseClick(form.change, Qt::LeftButton);
    } else if (input == QLatin1String("second Return")) {
        QTest::keyClick(form.confirmation, Qt::Key_Return);
        // The confirmation field is disabled by now and the focus may have gone elsewhere, so
        // Return is also sent to whatever has it. The pointer is null when nothing does.
        if (QApplication::focusWidget())
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    } else if (input == QLatin1String("close")) {
        // close() only asks; the window refuses while the change runs, remembers the request and
        // closes once the change is over, which the last check of this test confirms.
        window.close();
        QVERIFY(window.isVisible()); // it waits for the change, and says so
        QCOMPARE(form.message->text(),
                 QString::fromUtf8("La ventana se cerrará cuando termine el cambio de contraseña."));
    } else if (input == QLatin1String("chooser")) {
        QTest::mouseClick(form.chooser, Qt::LeftButton);
    } else {
        // If the field accepted these letters it would end as Clave#2024xyz and differ from the
        // expected list.
        typeText(form.fresh, QStringLiteral("xyz"));
    }

    cryptoGate().release();
    QVERIFY(changeEnds(form));
    // Lets events still waiting in the queue be delivered, so that input merely postponed until
    // the end of the change would show up in the checks below.
    QCoreApplication::processEvents();

    // A second click or Return that got through would make this 2.
    QCOMPARE(cryptoScript().calls.size(), 1);
    QVERIFY(!dialogs.handled());
    const QStringList after{form.path->text(), form.current->text(), form.fresh->text(),
                            form.confirmation->text()};
    QCOMPARE(after, fieldsAfter);
    QCOMPARE(form.message->text(), message);
    // Only the rows that asked to close may end with a hidden window, whatever the result of the
    // change was.
    QCOMPARE(window.isVisible(), input != QLatin1String("close"));
}

void PasswordChangeTest::focusStaysWhereTheUserPutIt_data()
{
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("serviceResult");
    QTest::addColumn<QString>("serviceText");

    const QString path = QStringLiteral("/home/ana/firma.p12");
    const QString strong = QStringLiteral("Clave#2024");
    struct Case
    {
        const char *name;
        QString path, fresh, confirmation;
        bool result;
        QString text;
    };
    // Five endings: two refused by validation, two failures from the library and one success. The
    // result and text of the first two are never used, as those changes do not reach the library.
    const Case cases[] = {
        {"mismatch", path, strong, strong + QLatin1Char('x'), true, QString()},
        {"weak password", path, QStringLiteral("clave"), QStringLiteral("clave"), true, QString()},
        {"wrong current password", path, strong, strong, false,
         QString::fromUtf8("La contraseña actual no es correcta.")},
        {"failure with no file chosen", QString(), strong, strong, false,
         QString::fromUtf8("No se ha elegido ningún archivo P12; elíjalo con el botón «...».")},
        {"success", path, strong, strong, true, QString()},
    };
    // Each case runs with both triggers, which gives ten rows.
    for (const Case &c : cases) {
        for (const char *trigger : {"click", "return"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(c.name), QLatin1String(trigger))))
                << QString::fromLatin1(trigger) << c.path << c.fresh << c.confirmation << c.result << c.text;
    }
}

// The field or button the user acted from keeps the focus, also when the form
// was disabled meanwhile; a screen reader user stays where they were.
void PasswordChangeTest::focusStaysWhereTheUserPutIt()
{
    QFETCH(QString, trigger);
    QFETCH(QString, path);
    QFETCH(QString, fresh);
    QFETCH(QString, confirmation);
    QFETCH(bool, serviceResult);
    QFETCH(QString, serviceText);

    cryptoScript().result = serviceResult;
    cryptoScript().setsErrorText = true;
    cryptoScript().errorText = serviceText;
    MainWindow window;
    window.show();
    QVERIFY(windowActive(&window));
    const Form form = formOf(window);
    form.path->setText(path);
    typeText(form.current, QStringLiteral("actual"));
    typeText(form.fresh, fresh);
    typeText(form.confirmation, confirmation);
    // The cast gives both branches of the conditional a common type, since a button pointer and a
    // line edit pointer do not convert to each other.
    QWidget *actedFrom = trigger == QLatin1String("click") ? static_cast<QWidget *>(form.change) : form.confirmation;
    // Typing was last directed at the confirmation field, so the focus is placed explicitly and
    // awaited; otherwise the test would not know where it has to return to.
    actedFrom->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), actedFrom, kFocusWait);

    if (trigger == QLatin1String("click"))
        QTest::keyClick(form.change, Qt::Key_Return); // Enter on the focused button presses it
    else
        QTest::keyClick(form.confirmation, Qt::Key_Return);
    QVERIFY(changeEnds(form));

    // Disabling a widget takes its focus away, and it may come back a little after the button is
    // enabled again, so a null here is waited out before the name is read.
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget(), kFocusWait);
    // Comparing names rather than pointers makes a failure say which widget had the focus instead.
    QCOMPARE(QApplication::focusWidget()->objectName(), actedFrom->objectName());
    // Every case ends with a message, so this shows that the key press really started an attempt
    // and the focus did not stay simply because nothing happened.
    QVERIFY(!form.message->text().isEmpty());
}

// Defines its own main(), so this source too has to be linked as a separate program.
QTEST_MAIN(PasswordChangeTest)
#include "tst_passwordchange.moc"
