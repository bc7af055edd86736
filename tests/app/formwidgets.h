#ifndef ORVEK_TESTS_FORMWIDGETS_H
#define ORVEK_TESTS_FORMWIDGETS_H

#include <QLatin1String>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

// The window's fields and buttons, found by object name as a user's actions reach them.
struct FormWidgets
{
    QLineEdit *path, *current, *fresh, *confirmation, *message;
    QPushButton *chooser, *change;
};

inline FormWidgets formWidgetsOf(QWidget &window)
{
    auto edit = [&](const char *name) { return window.findChild<QLineEdit *>(QLatin1String(name)); };
    auto button = [&](const char *name) { return window.findChild<QPushButton *>(QLatin1String(name)); };
    return {edit("p12FilePathEdit"), edit("passwEdit"),   edit("newPasswEdit"),      edit("confirmPasswEdit"),
            edit("editMessage"),     button("btnP12FileChooser"), button("btnChange")};
}

#endif
