#ifndef ORVEK_TESTS_TYPING_H
#define ORVEK_TESTS_TYPING_H

#include <QString>
#include <QTest>
#include <QWidget>

// How long a test waits for the focus to settle after a window appears or a
// change ends: Wine on two busy cores has taken six seconds.
constexpr int kFocusWait = 30000;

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
