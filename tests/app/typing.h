#ifndef ORVEK_TESTS_TYPING_H
#define ORVEK_TESTS_TYPING_H

#include <QString>
#include <QTest>
#include <QWidget>

// How long a test waits for a window to show, or the focus to settle after
// it does or after a change: Wine on busy cores has taken more than QTest's
// five seconds for either.
constexpr int kWindowWait = 30000;
constexpr int kFocusWait = 30000;

inline bool windowExposed(QWidget *window) { return QTest::qWaitForWindowExposed(window, kWindowWait); }

// The activation a window gets when it shows is the platform's to give, and
// under Wine on busy cores it has not always come: once shown, the window asks
// for it, as a click on it would. Until a window is active Qt has no focus
// widget, and the widgets that look at focus behave otherwise.
inline bool windowActive(QWidget *window)
{
    if (!windowExposed(window))
        return false;
    window->activateWindow();
    return QTest::qWaitForWindowActive(window, kWindowWait)
        && QTest::qWaitFor([window] { return window->isActiveWindow(); }, kWindowWait);
}

// QTest::keyClicks knows ASCII only; other characters go as key events
// carrying just their text, as an input method would deliver them.
inline void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
            QTest::keyClick(widget, char(c.unicode()));
        } else {
            QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
}

#endif
