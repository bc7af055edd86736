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
inline bool windowActive(QWidget *window) { return QTest::qWaitForWindowActive(window, kWindowWait); }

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
