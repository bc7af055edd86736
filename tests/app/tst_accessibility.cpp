/*
 * Checks what a screen reader is told about the main window: the names and order of its controls,
 * the masking of password text in events, visible placeholders, and outcomes shown as
 * notifications. record() takes the place of the platform bridge and copies each event it receives
 * into the list that delivered() returns; the masking test sends events to the window's own
 * handler and reads from that list what came through. The other tests ask the accessibility
 * interfaces or the painted field directly. The key-store library is scripted, so init() resets
 * both the script and the list before each test row.
 */
#include "formwidgets.h"
#include "mainwindow.h"
#include "scriptedcrypto.h"
#include "typing.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QStyle>
#include <QTest>

#include <functional>

// What the window hands to the platform's accessibility bridge (AT-SPI on
// Linux, UI Automation on Windows), seen through Qt's own interfaces: a
// handler installed before the window's stands where the bridge would be.
namespace {

// A copy of what matters in an event, because the event itself lives on the sender's stack and is
// gone once the handler returns. The object pointer serves for comparing identity.
struct Delivered
{
    QAccessible::Event type;
    QObject *object;
    QString text;
};

QVector<Delivered> &delivered()
{
    static QVector<Delivered> events;
    return events;
}

// The event's type decides which subclass it is cast to, so each case must name the class Qt uses
// for that type. Other types are still listed, with an empty text.
void record(QAccessibleEvent *event)
{
    QString text;
    switch (event->type()) {
    case QAccessible::TextInserted:
        text = static_cast<QAccessibleTextInsertEvent *>(event)->textInserted();
        break;
    case QAccessible::TextRemoved:
        text = static_cast<QAccessibleTextRemoveEvent *>(event)->textRemoved();
        break;
    case QAccessible::TextUpdated:
        // An update carries two texts, joined here with a bar: "ab" replaced by "abc" is noted as
        // "ab|abc".
        text = static_cast<QAccessibleTextUpdateEvent *>(event)->textRemoved() + QLatin1Char('|')
               + static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted();
        break;
    case QAccessible::ValueChanged:
        text = static_cast<QAccessibleValueChangeEvent *>(event)->value().toString();
        break;
    default:
        break;
    }
    delivered().append({event->type(), event->object(), text});
}

// Returns the name of the first visible child whose role is Notification, or an empty string when
// there is none. Hidden notifications are passed over, so one left from an earlier outcome does
// not count.
QString notificationNamed(QWidget &window)
{
    for (QWidget *child : window.findChildren<QWidget *>()) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(child);
        if (face && face->role() == QAccessible::Notification && child->isVisible())
            return face->text(QAccessible::Name);
    }
    return QString();
}

} // namespace

class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void controlsAreNamedInReadingOrder();
    void passwordTextNeverLeaves_data();
    void passwordTextNeverLeaves();
    void placeholderStaysVisibleInAFocusedEmptyField_data();
    void placeholderStaysVisibleInAFocusedEmptyField();
    void outcomesAreShownAsNotifications_data();
    void outcomesAreShownAsNotifications();
};

void AccessibilityTest::initTestCase()
{
    // This has to come before the first MainWindow is made: the window's handler can pass events
    // on to record() only if record() was already installed.
    QAccessible::installUpdateHandler(&record);
}

// The handler the window put in front of the bridge. Without a screen reader
// (or here, without a platform bridge at all) Qt hands it nothing, so each
// event goes to it directly, as Qt would.
static void sendToTheWindowsHandler(QAccessibleEvent *event)
{
    // installUpdateHandler returns the handler it replaces, so null goes in for a moment and the
    // old one straight back, just to learn which it is.
    const QAccessible::UpdateHandler windowHandler = QAccessible::installUpdateHandler(nullptr);
    QAccessible::installUpdateHandler(windowHandler);
    // A window that installed no handler of its own would leave record() in place, and the test
    // would then be talking to itself. A failure here leaves just this function; the caller
    // notices it by its count of delivered events.
    QVERIFY(windowHandler && windowHandler != &record);
    windowHandler(event);
}

void AccessibilityTest::init()
{
    delivered().clear();
    cryptoScript() = CryptoScript();
}

void AccessibilityTest::controlsAreNamedInReadingOrder()
{
    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    QStringList controls;
    // Held in a std::function so that the lambda can call itself. It visits a node before its
    // children, in child order, which gives the sequence compared below; labels and containers are
    // walked through but not listed.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node) {
        const QAccessible::Role role = node->role();
        if (role == QAccessible::EditableText || role == QAccessible::PushButton)
            controls << node->text(QAccessible::Name);
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(&window));
    QCOMPARE(controls, QStringList({QString::fromUtf8("Archivo P12 elegido"), QString::fromUtf8("Elegir archivo P12…"),
                                    QString::fromUtf8("Contraseña actual del P12"),
                                    QString::fromUtf8("Nueva contraseña"),
                                    QString::fromUtf8("Confirmar nueva contraseña"),
                                    QString::fromUtf8("Cambiar contraseña"), QString::fromUtf8("Mensajes")}));
}

void AccessibilityTest::passwordTextNeverLeaves_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("secret");
    for (const char *field : {"passwEdit", "newPasswEdit", "confirmPasswEdit", "p12FilePathEdit"}) {
        // The path field is the counter-example: its text must come through unchanged, so a
        // handler that masked everything would fail too. Four fields with four events each make 16
        // rows.
        const bool secret = QByteArray(field) != "p12FilePathEdit";
        QTest::newRow(qPrintable(QStringLiteral("%1, inserted").arg(QLatin1String(field))))
            << field << int(QAccessible::TextInserted) << secret;
        QTest::newRow(qPrintable(QStringLiteral("%1, removed").arg(QLatin1String(field))))
            << field << int(QAccessible::TextRemoved) << secret;
        QTest::newRow(qPrintable(QStringLiteral("%1, updated").arg(QLatin1String(field))))
            << field << int(QAccessible::TextUpdated) << secret;
        QTest::newRow(qPrintable(QStringLiteral("%1, value").arg(QLatin1String(field))))
            << field << int(QAccessible::ValueChanged) << secret;
    }
}

// Each kind of event Qt sends for a line edit, as Qt makes it, with the text in it.
void AccessibilityTest::passwordTextNeverLeaves()
{
    QFETCH(QString, field);
    QFETCH(int, event);
    QFETCH(bool, secret);

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    auto *edit = window.findChild<QLineEdit *>(field);
    const QString typed = QStringLiteral("Se#3t");
    // Showing the window may already have caused events; from here on the list holds what the test
    // sends.
    delivered().clear();
    switch (QAccessible::Event(event)) {
    case QAccessible::TextInserted: {
        QAccessibleTextInsertEvent sent(edit, 0, typed);
        sendToTheWindowsHandler(&sent);
        break;
    }
    case QAccessible::TextRemoved: {
        QAccessibleTextRemoveEvent sent(edit, 0, typed);
        sendToTheWindowsHandler(&sent);
        break;
    }
    case QAccessible::TextUpdated: {
        // Old and new text differ in length, 5 and 10 characters, so the check shows that each of
        // the two is masked at its own length.
        QAccessibleTextUpdateEvent sent(edit, 0, typed, typed + typed);
        sendToTheWindowsHandler(&sent);
        break;
    }
    default: {
        QAccessibleValueChangeEvent sent(edit, typed);
        sendToTheWindowsHandler(&sent);
        break;
    }
    }

    // Exactly one: the window's handler may neither swallow the event nor pass on the unmasked one
    // beside the masked one.
    QCOMPARE(delivered().size(), 1);
    const Delivered &out = delivered().first();
    QCOMPARE(int(out.type), event);
    QCOMPARE(out.object, static_cast<QObject *>(edit));
    // The style chooses the password character, so it is asked for here instead of being written
    // into the test.
    const QChar mask(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit));
    QString expected = QAccessible::Event(event) == QAccessible::TextUpdated ? typed + QLatin1Char('|') + typed + typed
                                                                            : typed;
    if (secret) {
        // For an update, "Se#3t|Se#3tSe#3t" becomes 5 masks, the bar and 10 masks. The bar stays
        // because record() adds it after the masking; the typed text must therefore contain no bar
        // itself.
        for (QChar &c : expected) {
            if (c != QLatin1Char('|'))
                c = mask;
        }
    }
    QCOMPARE(out.text, expected); // masked, one mask per character; other fields' text as it is
}

void AccessibilityTest::placeholderStaysVisibleInAFocusedEmptyField_data()
{
    QTest::addColumn<QString>("field");
    for (const char *field : {"p12FilePathEdit", "passwEdit", "newPasswEdit", "confirmPasswEdit", "editMessage"})
        QTest::newRow(field) << field;
}

void AccessibilityTest::placeholderStaysVisibleInAFocusedEmptyField()
{
    QFETCH(QString, field);
    MainWindow window;
    window.show();
    // A field gets keyboard focus only in an active window, so being exposed is not enough here.
    QVERIFY(windowActive(&window));
    auto *edit = window.findChild<QLineEdit *>(field);
    edit->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(edit->hasFocus(), kFocusWait);

    const QString placeholder = edit->placeholderText();
    const QImage shown = edit->grab().toImage();
    // The second picture is taken without the placeholder; if the two are equal, it was not
    // painted. The text is put back before the check, so the rest of the test sees the form as it
    // was.
    edit->setPlaceholderText(QString());
    const QImage without = edit->grab().toImage();
    edit->setPlaceholderText(placeholder);
    QVERIFY2(shown != without, "the focused empty field paints no placeholder");

    // Once typed into, the field is centred again, as the form has it.
    if (!edit->isReadOnly()) {
        // A read-only field takes no typed text, so this part is left out for it.
        typeText(edit, QStringLiteral("x"));
        QCOMPARE(edit->alignment(), Qt::Alignment(Qt::AlignCenter));
    }
}

void AccessibilityTest::outcomesAreShownAsNotifications_data()
{
    QTest::addColumn<QString>("fresh");
    QTest::addColumn<QString>("confirmation");
    QTest::addColumn<bool>("held");
    QTest::addColumn<QString>("sentence");
    // Ten characters with letters, digits and a symbol, so it meets the policy. The mismatch row
    // adds an "x" to the confirmation alone, while the policy row uses two equal texts, so that
    // each refusal has a single cause.
    const QString strong = QStringLiteral("Clave#2024");
    QTest::newRow("mismatch") << strong << strong + QLatin1Char('x') << false
                              << QString::fromUtf8("La nueva contraseña y su confirmación no coinciden.");
    QTest::newRow("policy") << "clave" << "clave" << false
                            << QString::fromUtf8("La nueva contraseña debe tener al menos 8 caracteres,\n"
                                                 "incluyendo letras, números y símbolos.");
    // Held at the gate, because this sentence is on show only while the library is working.
    QTest::newRow("busy") << strong << strong << true
                          << QString::fromUtf8("Cambiando la contraseña; puede tardar unos segundos…");
    QTest::newRow("success") << strong << strong << false
                             << QString::fromUtf8("Contraseña actualizada correctamente.");
}

void AccessibilityTest::outcomesAreShownAsNotifications()
{
    QFETCH(QString, fresh);
    QFETCH(QString, confirmation);
    QFETCH(bool, held);
    QFETCH(QString, sentence);

    // init() has set the answer to false; the rows that reach the library need a success, and the
    // others are refused before it matters.
    cryptoScript().result = true;
    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    const FormWidgets form = formWidgetsOf(window);
    // The scripted library opens no file, so the path need not exist.
    form.path->setText(QStringLiteral("/home/ana/firma.p12"));
    typeText(form.fresh, fresh);
    typeText(form.confirmation, confirmation);
    // The gate is closed before the key press; closed later, the call could already have gone
    // through and the busy sentence with it.
    if (held)
        cryptoGate().hold();
    delivered().clear();
    QTest::keyClick(form.confirmation, Qt::Key_Return);
    // waitForHeldCall blocks the window's thread, which works because the call arrives on the
    // change thread. The other rows wait for the button instead, and that wait keeps the event
    // loop running.
    if (held)
        QVERIFY(cryptoGate().waitForHeldCall(10000));
    else
        QVERIFY(QTest::qWaitFor([&] { return form.change->isEnabled(); }, 10000));
    QTRY_COMPARE_WITH_TIMEOUT(notificationNamed(window), sentence, kFocusWait);

    // One notification shown, made for this sentence: a screen reader speaks each showing.
    int shown = 0;
    for (QWidget *child : window.findChildren<QWidget *>()) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(child);
        if (face && face->role() == QAccessible::Notification && child->isVisible())
            ++shown;
    }
    QCOMPARE(shown, 1);
    // Lets the held call finish before the window is destroyed; the change thread's destructor
    // would otherwise wait for it. In the other rows the gate is open already and both lines pass
    // at once.
    cryptoGate().release();
    QVERIFY(QTest::qWaitFor([&] { return form.change->isEnabled(); }, 10000));
}

QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"
