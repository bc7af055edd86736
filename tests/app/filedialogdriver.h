#ifndef ORVEK_TESTS_FILEDIALOGDRIVER_H
#define ORVEK_TESTS_FILEDIALOGDRIVER_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QFileDialog;

// Waits for a visible QFileDialog among the top-level widgets (a modal dialog
// blocks the test in its own event loop), and for it to be the active window,
// and hands it to an action; one that never becomes active is rejected, and
// handled() stays false.
class FileDialogDriver : public QObject
{
    Q_OBJECT

public:
    explicit FileDialogDriver(std::function<void(QFileDialog *)> action);

    bool handled() const { return m_handled; }

    // What the dialog showed when it was found.
    QString title;
    QString directory; // the folder it opened in
    QStringList nameFilters;
    bool nativeDialogDisabled = false;
    bool modal = false;
    QObject *parentWidget = nullptr;

private:
    void poll();

    std::function<void(QFileDialog *)> m_action;
    QTimer m_timer;
    bool m_handled = false;
};

// Types the path into the dialog's file name field and presses Return.
void typePathAndAccept(QFileDialog *dialog, const QString &path);

// Types a folder into the file name field and presses Return until the dialog
// shows that folder, as a user goes there; false if it never does.
bool typeFolderAndEnter(QFileDialog *dialog, const QString &folder);

#endif
