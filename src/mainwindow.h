/*
 * Declares the window that holds the form, the key-store library object and a thread on which the
 * library's slow call can run beside the event loop.
 */
#ifndef ORVEK_MAINWINDOW_H
#define ORVEK_MAINWINDOW_H

#include "keymantle/sslcrypto.h"
#include "passwordchangethread.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

class QCloseEvent;
class QWidget;


namespace Ui {
class MainWindow;
}

// The program's one window: choose a PKCS#12 file and change its password.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    bool isStrongPassword(const QString &password) const;

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_btnP12FileChooser_clicked();
    void on_btnChange_clicked();
    void on_confirmPasswEdit_returnPressed();

private:
    void centerOnScreen();
    void describeForScreenReaders();
    void setBusy(bool busy);
    void finishChange(bool succeeded, bool fileReplaced, const QString &errorText);
    void showOutcome(const QString &text);

    Ui::MainWindow *ui;
    keymantle::SslCrypto crypto;
    // Members are destroyed in reverse order, so this thread, whose destructor waits for a running
    // change, goes before crypto, declared above it. Swapping the two could leave a running change
    // with a destroyed library object.
    PasswordChangeThread changeThread;
    QPointer<QWidget> focusBeforeChange;
    bool changeRunning = false;
    bool closeWhenChangeEnds = false;

    Q_DISABLE_COPY(MainWindow)
};

#endif
