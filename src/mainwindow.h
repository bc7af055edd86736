#ifndef ORVEK_MAINWINDOW_H
#define ORVEK_MAINWINDOW_H

#include "keymantle/sslcrypto.h"

#include <QMainWindow>
#include <QString>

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

private slots:
    void on_btnP12FileChooser_clicked();
    void on_btnChange_clicked();
    void on_confirmPasswEdit_returnPressed();

private:
    void centerOnScreen();

    Ui::MainWindow *ui;
    keymantle::SslCrypto crypto;

    Q_DISABLE_COPY(MainWindow)
};

#endif
