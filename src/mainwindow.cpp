#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "windowplacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegExp>
#include <QScreen>

namespace {

// A long sentence must be read from its start; setText alone leaves the line
// scrolled to its end. The tool tip shows what a narrow line cuts off.
void showMessage(QLineEdit *messageLine, const QString &text)
{
    messageLine->setText(text);
    messageLine->setCursorPosition(0);
    messageLine->setToolTip(text);
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , crypto()
    , changeThread(crypto)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    centerOnScreen();
    ui->btnP12FileChooser->setFocus(Qt::OtherFocusReason);
    // Queued: the thread signals from its own side, the outcome belongs on this one.
    connect(&changeThread, &QThread::finished, this, [this] { finishChange(); }, Qt::QueuedConnection);
}

MainWindow::~MainWindow()
{
    changeThread.wait();
    if (changeRunning)
        QApplication::restoreOverrideCursor();
    delete ui;
}

void MainWindow::centerOnScreen()
{
    // QDesktopWidget::availableGeometry() is deprecated in 5.15; the primary
    // screen gives the same area and exists since 5.0.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen)
        setGeometry(centeredWindowRect(screen->availableGeometry(), minimumSizeHint().expandedTo(minimumSize())));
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

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Leaving now would end the process in the middle of the save.
    if (changeRunning) {
        closeWhenChangeEnds = true;
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::on_btnP12FileChooser_clicked()
{
    const QString path = QFileDialog::getOpenFileName(
        this, QStringLiteral("Seleccione archivo P12"), QString(),
        QStringLiteral("Archivo P12 (*.p12)"), nullptr, QFileDialog::DontUseNativeDialog);
    ui->p12FilePathEdit->setText(path);
    if (!path.isEmpty())
        ui->passwEdit->setFocus(Qt::OtherFocusReason);
}

void MainWindow::on_btnChange_clicked()
{
    // The disabled form sends nothing, but a slot is reachable by name too.
    if (changeRunning)
        return;

    const QString currentPassword = ui->passwEdit->text();
    const QString newPassword = ui->newPasswEdit->text();
    const QString confirmation = ui->confirmPasswEdit->text();
    const QString path = ui->p12FilePathEdit->text();

    if (newPassword != confirmation) {
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showOutcome(QStringLiteral("La nueva contrase\u00f1a y su confirmaci\u00f3n no coinciden."),
                    ui->newPasswEdit);
        return;
    }

    if (!isStrongPassword(newPassword)) {
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showOutcome(QStringLiteral("La nueva contrase\u00f1a debe tener al menos 8 caracteres,\n"
                                   "incluyendo letras, n\u00fameros y s\u00edmbolos."),
                    ui->newPasswEdit);
        return;
    }

    setBusy(true);
    changeThread.start(path, currentPassword, newPassword);
}

void MainWindow::on_confirmPasswEdit_returnPressed()
{
    on_btnChange_clicked();
}

void MainWindow::setBusy(bool busy)
{
    changeRunning = busy;
    // Disabled widgets drop what the user types or clicks meanwhile, so nothing
    // is replayed once the change ends.
    ui->groupP12Credentials->setEnabled(!busy);
    if (busy) {
        showMessage(ui->editMessage, QString());
        QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void MainWindow::finishChange()
{
    changeThread.wait();
    setBusy(false);

    if (changeThread.succeeded()) {
        ui->p12FilePathEdit->clear();
        ui->passwEdit->clear();
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showOutcome(QStringLiteral("Contrase\u00f1a actualizada correctamente."), ui->btnP12FileChooser);
    } else {
        ui->passwEdit->clear();
        const QString error = changeThread.errorText();
        // Without a file the next step is choosing one; otherwise it is retyping the emptied password.
        QWidget *next = ui->p12FilePathEdit->text().isEmpty() ? static_cast<QWidget *>(ui->btnP12FileChooser)
                                                              : ui->passwEdit;
        showOutcome(error.isEmpty() ? QStringLiteral("Error actualizando contrase\u00f1a.") : error, next);
    }

    if (closeWhenChangeEnds)
        close();
}

void MainWindow::showOutcome(const QString &text, QWidget *nextField)
{
    showMessage(ui->editMessage, text);
    nextField->setFocus(Qt::OtherFocusReason);
}
