/*
 * Checks the state a freshly built MainWindow is in before anyone uses it, and again once it is
 * shown where showing could change it. The placement arithmetic is tested alone with made-up
 * screens through centeredWindowRect, then on the real window against the primary screen. Tests of
 * live focus first wait for the window to become active, because the windowing system grants focus
 * some time after show. Each test builds its own window, so the order of the tests does not
 * matter.
 */
#include "mainwindow.h"
#include "typing.h"
#include "windowplacement.h"

#include <QApplication>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPushButton>
#include <QScreen>
#include <QTest>

// The window as the constructor leaves it: flags, placement, focus, meta-object.
class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void halfSizeCentred_data();
    void halfSizeCentred();
    void windowIsPlacedFromThePrimaryScreen();
    void noMaximiseButtonOtherwiseDefaultFlags();
    void focusStartsOnTheChooser();
    void typingAtStartFillsNoField();
    void metaObjectHasExactlyTheThreeSlots();
    void metacastAnswers();
};

void StartupTest::halfSizeCentred_data()
{
    // The screen area without bars and docks; its corner need not be at zero.
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("expected");

    const QSize form(604, 300);
    QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << form << QRect(480, 260, 960, 520);
    // 1365 / 2 is 682 and the left edge is (1365 - 682) / 2 = 341; both divisions drop the half
    // pixel.
    QTest::newRow("odd width and height truncate") << QRect(0, 0, 1365, 1041) << form
                                                   << QRect(341, 260, 682, 520);
    // The area's own corner is added after centring: 40 + (1040 - 520) / 2 = 300.
    QTest::newRow("task bar at the top") << QRect(0, 40, 1920, 1040) << form << QRect(480, 300, 960, 520);
    QTest::newRow("task bar at the left") << QRect(64, 0, 1856, 1080) << form << QRect(528, 270, 928, 540);
    QTest::newRow("screen left of the primary") << QRect(-1920, 0, 1920, 1080) << form
                                                << QRect(-1440, 270, 960, 540);
    // A default QSize is -1 by -1, so it sets no lower limit. The left edge is 7 + (1001 - 500) /
    // 2 = 257, the top 3 + (767 - 383) / 2 = 195.
    QTest::newRow("odd offset and size") << QRect(7, 3, 1001, 767) << QSize() << QRect(257, 195, 500, 383);
    QTest::newRow("one pixel") << QRect(0, 0, 1, 1) << QSize() << QRect(0, 0, 0, 0);
    // Half the width is below the form's minimum: centred at the width it gets.
    QTest::newRow("1024x768") << QRect(0, 0, 1024, 768) << form << QRect(210, 192, 604, 384);
    // Half of 976 is 488, so the form's 604 applies, and the left edge is 48 + (976 - 604) / 2 =
    // 234.
    QTest::newRow("1024x768 with a task bar at the left") << QRect(48, 0, 976, 768) << form
                                                          << QRect(234, 192, 604, 384);
    // Width and height are limited separately: 640 stays, while 280 is raised to 300, which puts
    // the top at (560 - 300) / 2 = 130.
    QTest::newRow("half the height below the minimum") << QRect(0, 0, 1280, 560) << form
                                                       << QRect(320, 130, 640, 300);
    // Centring 604 pixels in 480 would put the left edge at 100 - 62 = 38, outside the area, so it
    // is held at 100 and the window runs over on the right.
    QTest::newRow("screen narrower than the window") << QRect(100, 0, 480, 560) << form
                                                     << QRect(100, 130, 604, 300);
}

void StartupTest::halfSizeCentred()
{
    QFETCH(QRect, available);
    QFETCH(QSize, minimum);
    QFETCH(QRect, expected);
    QCOMPARE(centeredWindowRect(available, minimum), expected);
}

void StartupTest::windowIsPlacedFromThePrimaryScreen()
{
    MainWindow window;
    // Worked out here from the screen's free area: half its size, no smaller
    // than the form, centred, and kept on the screen.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // expandedTo takes the larger value in each direction, so both the layout's need and an
    // explicit minimum count.
    const QSize form = window.minimumSizeHint().expandedTo(window.minimumSize());
    const int width = qMax(area.width() / 2, form.width());
    const int height = qMax(area.height() / 2, form.height());
    const QPoint topLeft(qMax(area.left(), area.left() + (area.width() - width) / 2),
                         qMax(area.top(), area.top() + (area.height() - height) / 2));
    // The top stays where that height would put it; the height is fixed at 300.
    QCOMPARE(window.geometry().topLeft(), topLeft);
    QCOMPARE(window.height(), 300);
    QCOMPARE(window.width(), width);

    // Showing the window may move or resize it, so position and height are compared a second time.
    window.show();
    QVERIFY(windowExposed(&window));
    QCOMPARE(window.geometry().topLeft(), topLeft);
    QCOMPARE(window.height(), 300);
}

void StartupTest::noMaximiseButtonOtherwiseDefaultFlags()
{
    // An untouched QMainWindow supplies the default flags, so the comparison does not depend on
    // what Qt's defaults are.
    QMainWindow plain;
    MainWindow window;
    QVERIFY(plain.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    // Equality allows a difference in this one bit and no other, so customising the flags must not
    // lose the rest.
    QCOMPARE(window.windowFlags(), plain.windowFlags() & ~Qt::WindowMaximizeButtonHint);
    QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(window.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(window.isWindow());
    QVERIFY(!window.parentWidget());
}

void StartupTest::focusStartsOnTheChooser()
{
    MainWindow window;
    auto *chooser = window.findChild<QPushButton *>(QStringLiteral("btnP12FileChooser"));
    QVERIFY(chooser);
    QVERIFY(!window.isVisible());
    // A window that is not shown yet already remembers which child will get the focus, and that is
    // what focusWidget of the window returns here.
    QCOMPARE(window.focusWidget(), static_cast<QWidget *>(chooser));

    window.show();
    QVERIFY(windowActive(&window));
    // The application's focus widget is set only when the window is activated, which is why this
    // one is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(chooser), kFocusWait);
}

void StartupTest::typingAtStartFillsNoField()
{
    MainWindow window;
    window.show();
    QVERIFY(windowActive(&window));
    // typeText needs a widget to type into, and right after activation there may be none yet.
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::focusWidget(), kFocusWait);
    typeText(QApplication::focusWidget(), QStringLiteral("clave"));
    for (QLineEdit *edit : window.findChildren<QLineEdit *>())
        QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName()));
}

void StartupTest::metaObjectHasExactlyTheThreeSlots()
{
    const QMetaObject &meta = MainWindow::staticMetaObject;
    QCOMPARE(QByteArray(meta.className()), QByteArray("MainWindow"));
    QCOMPARE(meta.superClass(), &QMainWindow::staticMetaObject);
    // methodCount includes inherited methods and methodOffset is the number of those, so the
    // difference is what MainWindow itself declares. A new signal, slot or invokable method
    // changes it.
    QCOMPARE(meta.methodCount() - meta.methodOffset(), 3);
    const QByteArray expected[] = {"on_btnP12FileChooser_clicked()", "on_btnChange_clicked()",
                                   "on_confirmPasswEdit_returnPressed()"};
    // The slots are compared by index, so their order of declaration counts too. Their names
    // follow the on_object_signal pattern that Qt can connect by name, so renaming one can break a
    // connection without a compile error.
    for (int i = 0; i < 3; ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + i);
        QCOMPARE(method.methodSignature(), expected[i]);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Private);
        QCOMPARE(method.returnType(), int(QMetaType::Void));
    }
    // Count equal to offset means that MainWindow adds none of its own to what it inherits.
    QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    QCOMPARE(meta.enumeratorCount(), meta.enumeratorOffset());
    QCOMPARE(meta.classInfoCount(), meta.classInfoOffset());
    QCOMPARE(meta.constructorCount(), 0);
}

void StartupTest::metacastAnswers()
{
    MainWindow window;
    // The cast goes by class name up the inheritance chain: its own name and a base class give a
    // pointer, an unknown name or null gives null.
    QCOMPARE(window.qt_metacast("MainWindow"), static_cast<void *>(&window));
    QCOMPARE(window.qt_metacast(nullptr), static_cast<void *>(nullptr));
    QCOMPARE(window.qt_metacast("QMainWindow"), static_cast<void *>(static_cast<QMainWindow *>(&window)));
    QCOMPARE(window.qt_metacast("QNoSuchClass"), static_cast<void *>(nullptr));
    QCOMPARE(qobject_cast<MainWindow *>(static_cast<QObject *>(&window)), &window);
}

QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
