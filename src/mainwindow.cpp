#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowplacement.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegExp>
#include <QScreen>

namespace {

// A long sentence must be read from its start; setText alone leaves the line
// scrolled to its end.
void showMessage(QLineEdit *messageLine, const QString &text)
{
    messageLine->setText(text);
    messageLine->setCursorPosition(0);
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , crypto()
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    centerOnScreen();
    ui->btnP12FileChooser->setFocus(Qt::OtherFocusReason);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::centerOnScreen()
{
    // QDesktopWidget::availableGeometry() is deprecated in 5.15; the primary
    // screen gives the same area and exists since 5.0.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen)
        setGeometry(halfSizeCenteredRect(screen->availableGeometry()));
}

bool MainWindow::isStrongPassword(const QString &password) const
{
    static const QRegExp wordCharacter(QStringLiteral("\\w"), Qt::CaseSensitive, QRegExp::RegExp);
    static const QRegExp digit(QStringLiteral("\\d"), Qt::CaseSensitive, QRegExp::RegExp);

    if (password.size() < 8)
        return false;

    bool hasLetter = false;
    for (const QChar unit : password) {
        if (unit.isLetter()) {
            hasLetter = true;
            break;
        }
    }
    if (!hasLetter)
        return false;

    if (digit.indexIn(password, 0) < 0)
        return false;

    QString symbols = password;
    symbols.replace(wordCharacter, QString());
    symbols.replace(digit, QString());
    return !symbols.isEmpty();
}

void MainWindow::on_btnP12FileChooser_clicked()
{
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Seleccione archivo P12"), QString(),
        QStringLiteral("Archivo P12 (*.p12)"), nullptr, QFileDialog::DontUseNativeDialog);
    ui->p12FilePathEdit->setText(path);
}

void MainWindow::on_btnChange_clicked()
{
    const QString currentPassword = ui->passwEdit->text();
    const QString newPassword = ui->newPasswEdit->text();
    const QString confirmation = ui->confirmPasswEdit->text();
    const QString path = ui->p12FilePathEdit->text();
    QString error;

    if (newPassword != confirmation) {
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showMessage(ui->editMessage,
                    QStringLiteral("La nueva contrase\u00f1a y su confirmaci\u00f3n no coinciden."));
        return;
    }

    if (!isStrongPassword(newPassword)) {
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showMessage(ui->editMessage,
                    QStringLiteral("La nueva contrase\u00f1a debe tener al menos 8 caracteres,\n"
                                   "incluyendo letras, n\u00fameros y s\u00edmbolos."));
        return;
    }

    if (crypto.changePassword(path, currentPassword, newPassword, error)) {
        ui->p12FilePathEdit->clear();
        ui->passwEdit->clear();
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showMessage(ui->editMessage, QStringLiteral("Contrase\u00f1a actualizada correctamente."));
        return;
    }

    ui->passwEdit->clear();
    showMessage(ui->editMessage,
                error.isEmpty() ? QStringLiteral("Error actualizando contrase\u00f1a.") : error);
}

void MainWindow::on_confirmPasswEdit_returnPressed()
{
    on_btnChange_clicked();
}
