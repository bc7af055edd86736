/*
 * Builds a fresh window in each test and compares the widgets, layouts and properties of its form
 * with expected values written out here. A test with a partner ending in _data runs once per row
 * of that partner; the test fetches its columns by name and type, so the two have to change
 * together. Widgets and layouts are mostly found by object name, which makes those names part of
 * what is checked. Static properties are read from a window that is never shown, while checks on
 * geometry, typing and focus show the window first and wait until it is exposed or active. The
 * last test applies the generated form to a plain QMainWindow, to see what the form does on its
 * own.
 */
#include "mainwindow.h"
#include "typing.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTest>
#include <QToolBar>
#include <QVBoxLayout>

// Qt Test stores column values in a form that needs a registered metatype. ControlType is not
// declared as one by Qt, so without this line the controlType column of sizePolicies_data() would
// not compile.
Q_DECLARE_METATYPE(QSizePolicy::ControlType)

// The window's form, looked at through the widgets it builds.
class FormTest : public QObject
{
    Q_OBJECT

private:
    // Searches all descendants, not just direct children, and gives null when no object has both
    // the name and the type T. With the default T a lookup proves only that some widget has the
    // name; pass the concrete class to check the type too.
    template <typename T = QWidget>
    T *child(MainWindow &window, const char *name)
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }

private slots:
    // Qt Test runs the private slots in the order of declaration and treats a slot ending in _data
    // as the row source of the slot it is named after. Renaming one of a pair separates them, and
    // QFETCH then finds no data.
    void widgetTree_data();
    void widgetTree();
    void layoutsSitOnTheirWidgets_data();
    void layoutsSitOnTheirWidgets();
    void noBarsAroundTheCentralWidget();
    void gridCells_data();
    void gridCells();
    void gridRowThreeAndColumnOneStayEmpty();
    void boxLayoutItems();
    void layoutSpacingAndMargins();
    void sizeLimits_data();
    void sizeLimits();
    void sizePolicies_data();
    void sizePolicies();
    void lineEdits_data();
    void lineEdits();
    void passwordFieldsShowMasks_data();
    void passwordFieldsShowMasks();
    void readOnlyFieldsRefuseTypingButSelect_data();
    void readOnlyFieldsRefuseTypingButSelect();
    void titlesAndButtonTexts();
    void otherProperties();
    void heightStaysFixed_data();
    void heightStaysFixed();
    void tabCycle_data();
    void tabCycle();
    void objectNameOfTheWindow_data();
    void objectNameOfTheWindow();
};

void FormTest::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    // Parents are given by object name, so this row also depends on the window itself being called
    // MainWindow, which objectNameOfTheWindow() checks separately.
    QTest::newRow("centralWidget") << "centralWidget" << "QWidget" << "MainWindow";
    QTest::newRow("groupP12Credentials") << "groupP12Credentials" << "QGroupBox" << "centralWidget";
    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit" << "QLineEdit" << "groupP12Credentials";
    QTest::newRow("btnP12FileChooser") << "btnP12FileChooser" << "QPushButton" << "groupP12Credentials";
    QTest::newRow("passwEdit") << "passwEdit" << "QLineEdit" << "groupP12Credentials";
    QTest::newRow("newPasswEdit") << "newPasswEdit" << "QLineEdit" << "groupP12Credentials";
    QTest::newRow("confirmPasswEdit") << "confirmPasswEdit" << "QLineEdit" << "groupP12Credentials";
    QTest::newRow("btnChange") << "btnChange" << "QPushButton" << "groupP12Credentials";
    QTest::newRow("groupMessage") << "groupMessage" << "QGroupBox" << "centralWidget";
    QTest::newRow("editMessage") << "editMessage" << "QLineEdit" << "groupMessage";
}

void FormTest::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    MainWindow window;
    // findChildren rather than findChild, so that two widgets sharing a name are noticed;
    // findChild would quietly return one of them.
    const QList<QWidget *> matches = window.findChildren<QWidget *>(name);
    QCOMPARE(matches.size(), 1);
    QWidget *widget = matches.first();
    // The meta-object gives the exact class, so a subclass put in place of, say, QLineEdit fails
    // here although a cast would accept it.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QVERIFY(widget->parentWidget());
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    // A widget can have a parent and still be a top-level window, as dialogs do; this rules that
    // out.
    QVERIFY(!widget->isWindow());
}

void FormTest::layoutsSitOnTheirWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("ownerName");

    QTest::newRow("verticalLayout") << "verticalLayout" << "QVBoxLayout" << "centralWidget";
    QTest::newRow("gridLayout") << "gridLayout" << "QGridLayout" << "groupP12Credentials";
    QTest::newRow("horizontalLayout") << "horizontalLayout" << "QHBoxLayout" << "groupMessage";
}

void FormTest::layoutsSitOnTheirWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, ownerName);

    MainWindow window;
    auto *layout = window.findChild<QLayout *>(name);
    QVERIFY(layout);
    QCOMPARE(QString::fromLatin1(layout->metaObject()->className()), className);
    QWidget *owner = window.findChild<QWidget *>(ownerName);
    QVERIFY(owner);
    // QWidget::layout() returns only the layout installed directly on the widget, so a layout
    // nested inside another one would fail even though findChild finds it.
    QCOMPARE(owner->layout(), layout);
}

void FormTest::noBarsAroundTheCentralWidget()
{
    MainWindow window;
    QCOMPARE(window.centralWidget(), child(window, "centralWidget"));
    // menuWidget() and findChild only look. QMainWindow's menuBar() and statusBar() create the bar
    // when there is none, so calling them here would produce the very thing the test says is
    // absent.
    QVERIFY(!window.menuWidget());
    QVERIFY(!window.findChild<QMenuBar *>());
    QVERIFY(!window.findChild<QStatusBar *>());
    QVERIFY(window.findChildren<QToolBar *>().isEmpty());
    QCOMPARE(child(window, "centralWidget")->windowType(), Qt::Widget);
}

void FormTest::gridCells_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");

    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit" << 0 << 0;
    QTest::newRow("btnP12FileChooser") << "btnP12FileChooser" << 0 << 1;
    QTest::newRow("passwEdit") << "passwEdit" << 1 << 0;
    QTest::newRow("newPasswEdit") << "newPasswEdit" << 2 << 0;
    // The row index jumps from 2 to 4; gridRowThreeAndColumnOneStayEmpty() covers the gap.
    QTest::newRow("confirmPasswEdit") << "confirmPasswEdit" << 4 << 0;
    QTest::newRow("btnChange") << "btnChange" << 5 << 0;
}

void FormTest::gridCells()
{
    QFETCH(QString, name);
    QFETCH(int, row);
    QFETCH(int, column);

    MainWindow window;
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QWidget *widget = window.findChild<QWidget *>(name);
    QVERIFY(grid && widget);
    // indexOf() gives -1 for a widget the grid does not manage directly, and that has to be ruled
    // out before the index is used below.
    const int index = grid->indexOf(widget);
    QVERIFY(index >= 0);
    // Starting at -1 keeps a position that was never written from passing as cell 0, 0 with a
    // valid span.
    int r = -1, c = -1, rowSpan = -1, columnSpan = -1;
    grid->getItemPosition(index, &r, &c, &rowSpan, &columnSpan);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    QCOMPARE(rowSpan, 1);
    QCOMPARE(columnSpan, 1);
    // An empty alignment means the widget fills its cell; any flag would shrink it to its size
    // hint in that direction.
    QCOMPARE(grid->itemAt(index)->alignment(), Qt::Alignment());
}

void FormTest::gridRowThreeAndColumnOneStayEmpty()
{
    MainWindow window;
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    // Six is the number of rows in gridCells_data(). With the count fixed, those widgets are all
    // the grid holds, so an added item has to be entered in both places.
    QCOMPARE(grid->count(), 6);
    QCOMPARE(grid->columnCount(), 2);
    QVERIFY(!grid->itemAtPosition(3, 0));
    QVERIFY(!grid->itemAtPosition(3, 1));
    // Starts at 1 because cell 0, 1 holds the file chooser button, the one item allowed in the
    // second column.
    for (int row = 1; row < grid->rowCount(); ++row)
        QVERIFY2(!grid->itemAtPosition(row, 1), qPrintable(QString::number(row)));
    // Nothing in row 3 means the confirmation follows the new password directly.
    QWidget *newPassword = child(window, "newPasswEdit");
    QWidget *confirmation = child(window, "confirmPasswEdit");
    // The geometry read below is settled only once the layout has run, which showing the window
    // brings about.
    window.show();
    QVERIFY(windowExposed(&window));
    // QRect::bottom() is top + height - 1, hence the extra 1. A field whose bottom is 99 and a
    // next one whose top is 112 have 12 free pixels between them: 112 - 99 - 1.
    const int gap = confirmation->geometry().top() - newPassword->geometry().bottom() - 1;
    // Allows one spacing on either side of the empty row, so with the spacing of 6 checked in
    // layoutSpacingAndMargins() the gap may reach 12. A spacer or a minimum height in row 3 would
    // push it beyond that.
    QVERIFY2(gap <= 2 * grid->verticalSpacing(), qPrintable(QString::number(gap)));
}

void FormTest::boxLayoutItems()
{
    MainWindow window;
    auto *vertical = window.findChild<QVBoxLayout *>(QStringLiteral("verticalLayout"));
    auto *horizontal = window.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout"));
    QVERIFY(vertical && horizontal);

    QCOMPARE(vertical->count(), 2);
    QCOMPARE(vertical->itemAt(0)->widget(), child(window, "groupP12Credentials"));
    QCOMPARE(vertical->itemAt(1)->widget(), child(window, "groupMessage"));
    QCOMPARE(horizontal->count(), 1);
    QCOMPARE(horizontal->itemAt(0)->widget(), child(window, "editMessage"));
    // The casts give the braced list one element type; with two different pointer classes the loop
    // could not deduce it.
    for (QBoxLayout *box : {static_cast<QBoxLayout *>(vertical), static_cast<QBoxLayout *>(horizontal)}) {
        for (int i = 0; i < box->count(); ++i) {
            // With all stretches at 0 the extra space is shared out by the size policies, which
            // sizePolicies() checks.
            QCOMPARE(box->stretch(i), 0);
            QCOMPARE(box->itemAt(i)->alignment(), Qt::Alignment());
        }
    }
}

void FormTest::layoutSpacingAndMargins()
{
    MainWindow window;
    auto *vertical = window.findChild<QVBoxLayout *>(QStringLiteral("verticalLayout"));
    auto *grid = window.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    auto *horizontal = window.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout"));
    QVERIFY(vertical && grid && horizontal);

    QCOMPARE(vertical->spacing(), 6);
    QCOMPARE(vertical->contentsMargins(), QMargins(11, 11, 11, 11));
    // QGridLayout::spacing() returns a value only when the horizontal and vertical spacing are
    // equal, and -1 otherwise, so this one comparison covers both.
    QCOMPARE(grid->spacing(), 6);
    QCOMPARE(grid->contentsMargins(), QMargins(11, 11, 11, 11));
    QCOMPARE(grid->sizeConstraint(), QLayout::SetDefaultConstraint);
    QCOMPARE(horizontal->spacing(), 6);

    // Left and right are unset (-1): the style's margin applies there, not 11.
    QWidget *group = child(window, "groupMessage");
    // The group is passed along because a style may choose its margins by widget; asking without
    // it could give a number the layout does not use.
    const int styleLeft = group->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, group);
    const int styleRight = group->style()->pixelMetric(QStyle::PM_LayoutRightMargin, nullptr, group);
    // If the style's own margin were 11, the comparison below would pass whether or not the form
    // had set it. The test then fails with this text rather than pass without proving anything.
    QVERIFY2(styleLeft != 11, "the style cannot tell an unset margin from 11");
    QCOMPARE(horizontal->contentsMargins(), QMargins(styleLeft, 9, styleRight, 9));
}

void FormTest::sizeLimits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");

    // Qt's default maximum for a widget, so a row with this width expects the form to have set no
    // width limit.
    const int most = QWIDGETSIZE_MAX;
    // Equal minimum and maximum heights are what fix the window at 300; heightStaysFixed() tries
    // to resize past them.
    QTest::newRow("window") << "MainWindow" << QSize(0, 300) << QSize(909090, 300);
    QTest::newRow("centralWidget") << "centralWidget" << QSize(0, 300) << QSize(most, 300);
    QTest::newRow("groupP12Credentials") << "groupP12Credentials" << QSize(0, 0) << QSize(most, 200);
    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit" << QSize(0, 0) << QSize(most, 22);
    QTest::newRow("btnP12FileChooser") << "btnP12FileChooser" << QSize(0, 0) << QSize(26, 26);
    QTest::newRow("passwEdit") << "passwEdit" << QSize(0, 0) << QSize(most, 22);
    QTest::newRow("newPasswEdit") << "newPasswEdit" << QSize(0, 0) << QSize(most, 22);
    QTest::newRow("confirmPasswEdit") << "confirmPasswEdit" << QSize(0, 0) << QSize(most, 22);
    QTest::newRow("btnChange") << "btnChange" << QSize(0, 0) << QSize(9090, 22);
    QTest::newRow("groupMessage") << "groupMessage" << QSize(582, 20) << QSize(5829, 100);
    QTest::newRow("editMessage") << "editMessage" << QSize(0, 22) << QSize(most, 22);
}

void FormTest::sizeLimits()
{
    QFETCH(QString, name);
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);

    MainWindow window;
    // findChild() searches below the window and never returns the window itself, so its row needs
    // this special case.
    QWidget *widget = name == QLatin1String("MainWindow") ? &window : window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->minimumSize(), minimum);
    QCOMPARE(widget->maximumSize(), maximum);

    window.show();
    QVERIFY(windowExposed(&window));
    // The limits above are only settings. This checks that the size the layout really gave the
    // widget falls within them, both ends included.
    QVERIFY(widget->width() >= minimum.width() && widget->width() <= maximum.width());
    QVERIFY(widget->height() >= minimum.height() && widget->height() <= maximum.height());
}

void FormTest::sizePolicies_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSizePolicy::Policy>("horizontal");
    QTest::addColumn<QSizePolicy::Policy>("vertical");
    QTest::addColumn<QSizePolicy::ControlType>("controlType");

    // A QSizePolicy built from scratch has the type DefaultType, whereas QLineEdit and QPushButton
    // give theirs a type of their own. The control type therefore shows whether the form replaced
    // the policy, even where the two directions look like the class default.
    const auto fresh = QSizePolicy::DefaultType;
    QTest::newRow("window") << "MainWindow" << QSizePolicy::Minimum << QSizePolicy::Minimum << fresh;
    QTest::newRow("groupP12Credentials") << "groupP12Credentials" << QSizePolicy::Expanding
                                         << QSizePolicy::Expanding << fresh;
    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit" << QSizePolicy::Expanding
                                     << QSizePolicy::Preferred << fresh;
    QTest::newRow("btnChange") << "btnChange" << QSizePolicy::MinimumExpanding << QSizePolicy::Fixed << fresh;
    QTest::newRow("groupMessage") << "groupMessage" << QSizePolicy::Preferred << QSizePolicy::Fixed << fresh;
    // Widgets the form leaves at their class's default.
    QTest::newRow("passwEdit") << "passwEdit" << QSizePolicy::Expanding << QSizePolicy::Fixed
                               << QSizePolicy::LineEdit;
    QTest::newRow("btnP12FileChooser") << "btnP12FileChooser" << QSizePolicy::Minimum
                                       << QSizePolicy::Fixed << QSizePolicy::PushButton;
}

void FormTest::sizePolicies()
{
    QFETCH(QString, name);
    QFETCH(QSizePolicy::Policy, horizontal);
    QFETCH(QSizePolicy::Policy, vertical);
    QFETCH(QSizePolicy::ControlType, controlType);

    MainWindow window;
    // As in sizeLimits(), the window is not among its own descendants and is picked by hand.
    QWidget *widget = name == QLatin1String("MainWindow") ? &window : window.findChild<QWidget *>(name);
    QVERIFY(widget);
    const QSizePolicy policy = widget->sizePolicy();
    QCOMPARE(policy.horizontalPolicy(), horizontal);
    QCOMPARE(policy.verticalPolicy(), vertical);
    QCOMPARE(policy.horizontalStretch(), 0);
    QCOMPARE(policy.verticalStretch(), 0);
    QCOMPARE(policy.controlType(), controlType);
    QVERIFY(!policy.hasHeightForWidth());
}

void FormTest::lineEdits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QLineEdit::EchoMode>("echoMode");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("placeholder");

    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit" << QLineEdit::Normal << true
                                     << QString::fromUtf8("Seleccione el archivo P12");
    QTest::newRow("passwEdit") << "passwEdit" << QLineEdit::Password << false
                               << QString::fromUtf8("Contraseña actual del P12");
    QTest::newRow("newPasswEdit") << "newPasswEdit" << QLineEdit::Password << false
                                  << QString::fromUtf8("Nueva contraseña");
    QTest::newRow("confirmPasswEdit") << "confirmPasswEdit" << QLineEdit::Password << false
                                      << QString::fromUtf8("Confirmar nueva contraseña");
    QTest::newRow("editMessage") << "editMessage" << QLineEdit::Normal << true
                                 << QString::fromUtf8("Nada que mostrar por el momento...");
}

void FormTest::lineEdits()
{
    QFETCH(QString, name);
    QFETCH(QLineEdit::EchoMode, echoMode);
    QFETCH(bool, readOnly);
    QFETCH(QString, placeholder);

    MainWindow window;
    auto *edit = window.findChild<QLineEdit *>(name);
    QVERIFY(edit);
    QCOMPARE(edit->echoMode(), echoMode);
    QCOMPARE(edit->isReadOnly(), readOnly);
    // AlignCenter combines horizontal and vertical centring, and the comparison is exact, so
    // centring in one direction alone fails.
    QCOMPARE(edit->alignment(), Qt::Alignment(Qt::AlignCenter));
    QCOMPARE(edit->placeholderText(), placeholder);
    QVERIFY(edit->text().isEmpty());
    QVERIFY(edit->isEnabled());
    // Read-only fields are included on purpose: tabCycle() expects to stop on them as well. The
    // mask is used because a focus policy may allow clicks in addition to Tab.
    QVERIFY(edit->focusPolicy() & Qt::TabFocus);
}

void FormTest::passwordFieldsShowMasks_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("passwEdit") << "passwEdit";
    QTest::newRow("newPasswEdit") << "newPasswEdit";
    QTest::newRow("confirmPasswEdit") << "confirmPasswEdit";
}

void FormTest::passwordFieldsShowMasks()
{
    QFETCH(QString, name);

    MainWindow window;
    window.show();
    QVERIFY(windowExposed(&window));
    auto *edit = window.findChild<QLineEdit *>(name);
    QVERIFY(edit);
    // Nine characters mixing cases, a space, a non-ASCII letter, a symbol and a digit, so the
    // display has to be nine mask characters long and contain none of them.
    const QString typed = QString::fromUtf8("Clave ñ#1");
    typeText(edit, typed);
    // Checked first so that a field which received nothing cannot pass the masking checks with two
    // empty strings.
    QCOMPARE(edit->text(), typed);
    const QString shown = edit->displayText();
    QCOMPARE(shown.size(), typed.size());
    for (const QChar c : typed)
        QVERIFY2(!shown.contains(c), "a typed character is visible");
}

void FormTest::readOnlyFieldsRefuseTypingButSelect_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("p12FilePathEdit") << "p12FilePathEdit";
    QTest::newRow("editMessage") << "editMessage";
}

void FormTest::readOnlyFieldsRefuseTypingButSelect()
{
    QFETCH(QString, name);

    MainWindow window;
    window.show();
    // Being exposed is not enough here: QApplication::focusWidget() stays null until the window is
    // the active one.
    QVERIFY(windowActive(&window));
    auto *edit = window.findChild<QLineEdit *>(name);
    QVERIFY(edit);
    edit->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(edit), kFocusWait);
    // The field is empty and focused, so the read-only flag is what keeps these letters out.
    typeText(edit, QStringLiteral("escrito"));
    QVERIFY(edit->text().isEmpty());

    // Read-only stops the user, not setText(). The cursor ends up after the last character, so the
    // Backspace below would have something to delete.
    edit->setText(QStringLiteral("/home/ana/firma.p12"));
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QStringLiteral("/home/ana/firma.p12"));
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(edit->selectedText(), QStringLiteral("/home/ana/firma.p12"));
}

void FormTest::titlesAndButtonTexts()
{
    MainWindow window;
    QCOMPARE(window.windowTitle(), QString::fromUtf8("Cambiar contraseña de archivo P12, AC ORVEK"));
    auto *credentials = window.findChild<QGroupBox *>(QStringLiteral("groupP12Credentials"));
    auto *messages = window.findChild<QGroupBox *>(QStringLiteral("groupMessage"));
    auto *chooser = window.findChild<QPushButton *>(QStringLiteral("btnP12FileChooser"));
    auto *change = window.findChild<QPushButton *>(QStringLiteral("btnChange"));
    QVERIFY(credentials && messages && chooser && change);
    QCOMPARE(credentials->title(), QStringLiteral("Cargar archivo P12"));
    QCOMPARE(messages->title(), QStringLiteral("Mensajes"));
    QCOMPARE(chooser->text(), QStringLiteral("..."));
    QCOMPARE(change->text(), QStringLiteral("Cambiar"));
}

void FormTest::otherProperties()
{
    MainWindow window;
    auto *credentials = window.findChild<QGroupBox *>(QStringLiteral("groupP12Credentials"));
    auto *path = window.findChild<QLineEdit *>(QStringLiteral("p12FilePathEdit"));
    auto *chooser = window.findChild<QPushButton *>(QStringLiteral("btnP12FileChooser"));
    QVERIFY(credentials && path && chooser);
    QCOMPARE(int(credentials->alignment()), 0x81);
    QVERIFY(!path->autoFillBackground());
    QVERIFY(path->isEnabled());
    QCOMPARE(chooser->layoutDirection(), Qt::LeftToRight);
    // Left to right is also the usual default, so the value alone would not show that the form
    // sets it. Qt raises this attribute only when a direction was set explicitly on the widget.
    QVERIFY(chooser->testAttribute(Qt::WA_SetLayoutDirection));
}

void FormTest::heightStaysFixed_data()
{
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QSize>("expected");

    // Only the height is forced: 800 x 700 and 800 x 100 both become 800 x 300. In the last two
    // rows a width of 909090 is kept as the exact limit, and 1000000 is cut down to it.
    QTest::newRow("taller") << QSize(800, 700) << QSize(800, 300);
    QTest::newRow("lower") << QSize(800, 100) << QSize(800, 300);
    QTest::newRow("wide") << QSize(909090, 300) << QSize(909090, 300);
    QTest::newRow("wider than the limit") << QSize(1000000, 300) << QSize(909090, 300);
}

void FormTest::heightStaysFixed()
{
    QFETCH(QSize, requested);
    QFETCH(QSize, expected);

    MainWindow window;
    // The window is never shown, so no window manager takes part and the size is clamped before
    // resize() returns. setGeometry() is tried too because it is a separate way to set a size.
    window.resize(requested);
    QCOMPARE(window.size(), expected);
    window.setGeometry(QRect(QPoint(10, 10), requested));
    QCOMPARE(window.size(), expected);
}

void FormTest::tabCycle_data()
{
    QTest::addColumn<Qt::Key>("key");
    QTest::addColumn<QStringList>("expected");

    // Begins with the stop after btnP12FileChooser, where the focus starts, and ends on that
    // button, so the seven entries are one full round.
    const QStringList forward{"passwEdit", "newPasswEdit", "confirmPasswEdit", "btnChange",
                              "editMessage", "p12FilePathEdit", "btnP12FileChooser"};
    // The forward list read from its last but one entry to its first, then the starting button
    // again. Adding a focusable widget means changing both lists.
    QStringList backward{"p12FilePathEdit", "editMessage", "btnChange", "confirmPasswEdit",
                         "newPasswEdit", "passwEdit", "btnP12FileChooser"};
    QTest::newRow("Tab") << Qt::Key_Tab << forward;
    // Qt reports Shift+Tab as Key_Backtab with the shift modifier, which is why the test sends
    // that pair.
    QTest::newRow("Shift+Tab") << Qt::Key_Backtab << backward;
}

void FormTest::tabCycle()
{
    QFETCH(Qt::Key, key);
    QFETCH(QStringList, expected);

    MainWindow window;
    window.show();
    QVERIFY(windowActive(&window));
    // Waits for the initial focus and checks it at the same time; from any other start both lists
    // would be shifted.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), child(window, "btnP12FileChooser"), kFocusWait);

    QStringList visited;
    for (int i = 0; i < expected.size(); ++i) {
        // The key goes to whichever widget has the focus at that moment, so each press continues
        // from where the previous one ended.
        QTest::keyClick(QApplication::focusWidget(), key,
                        key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        QVERIFY(QApplication::focusWidget());
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
}

void FormTest::objectNameOfTheWindow_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("unnamed") << QString() << "MainWindow";
    QTest::newRow("named") << "ventanaDeFirma" << "ventanaDeFirma";
}

void FormTest::objectNameOfTheWindow()
{
    QFETCH(QString, before);
    QFETCH(QString, after);

    // A plain QMainWindow, so that only setupUi() acts on the name. It has to be set before the
    // call: the form supplies its own name only if the window has none, and keeps ventanaDeFirma
    // in the second row.
    QMainWindow window;
    window.setObjectName(before);
    Ui::MainWindow form;
    form.setupUi(&window);
    QCOMPARE(window.objectName(), after);
    // window() climbs the parent chain to the top, which shows that the form hung its widgets
    // under the window it was given.
    QCOMPARE(form.editMessage->window(), &window);
    QCOMPARE(window.centralWidget(), form.centralWidget);
}

// Defines main() with a QApplication, so this source has to be built as a program of its own. The
// moc output is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(FormTest)
#include "tst_form.moc"
