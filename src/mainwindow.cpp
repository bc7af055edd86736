#include "mainwindow.h"
#include "accessibility.h"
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
    accessibility::install();
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    centerOnScreen();
    describeForScreenReaders();
    ui->btnP12FileChooser->setFocus(Qt::OtherFocusReason);
    // Queued: the thread signals from its own side, the outcome belongs on this one.
    connect(&changeThread, &PasswordChangeThread::changeFinished, this,
            [this](bool succeeded, bool fileReplaced, const QString &errorText) {
                finishChange(succeeded, fileReplaced, errorText);
            },
            Qt::QueuedConnection);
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

// The placeholders are the only visible labels and the group box's title
// would name every field alike; screen readers get a name of their own for
// each control, read in the order the eye reads the form.
void MainWindow::describeForScreenReaders()
{
    ui->p12FilePathEdit->setAccessibleName(QStringLiteral("Archivo P12 elegido"));
    ui->p12FilePathEdit->setAccessibleDescription(
        QStringLiteral("Ruta del archivo cuya contrase\u00f1a se cambia; se elige con el bot\u00f3n siguiente."));
    ui->btnP12FileChooser->setAccessibleName(QStringLiteral("Elegir archivo P12\u2026"));
    ui->passwEdit->setAccessibleName(QStringLiteral("Contrase\u00f1a actual del P12"));
    ui->passwEdit->setAccessibleDescription(QStringLiteral("La que abre hoy el archivo."));
    ui->newPasswEdit->setAccessibleName(QStringLiteral("Nueva contrase\u00f1a"));
    ui->newPasswEdit->setAccessibleDescription(
        QStringLiteral("Al menos 8 caracteres, con letras, n\u00fameros y s\u00edmbolos."));
    ui->confirmPasswEdit->setAccessibleName(QStringLiteral("Confirmar nueva contrase\u00f1a"));
    ui->confirmPasswEdit->setAccessibleDescription(QStringLiteral("Intro cambia la contrase\u00f1a."));
    ui->btnChange->setAccessibleName(QStringLiteral("Cambiar contrase\u00f1a"));
    ui->editMessage->setAccessibleName(QStringLiteral("Mensajes"));

    // The accessible tree lists a parent's children in creation order, which
    // the form does not follow; raising each in reading order fixes that order.
    for (QWidget *control : std::initializer_list<QWidget *>{ui->p12FilePathEdit, ui->btnP12FileChooser, ui->passwEdit,
                                                             ui->newPasswEdit, ui->confirmPasswEdit, ui->btnChange})
        control->raise();

    for (QLineEdit *field : {ui->p12FilePathEdit, ui->passwEdit, ui->newPasswEdit, ui->confirmPasswEdit,
                             ui->editMessage})
        accessibility::keepPlaceholderVisible(field);

    // Enter presses the focused button, as in any Windows dialog.
    ui->btnP12FileChooser->setAutoDefault(true);
    ui->btnChange->setAutoDefault(true);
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
        if (!closeWhenChangeEnds)
            showOutcome(QStringLiteral("La ventana se cerrar\u00e1 cuando termine el cambio de contrase\u00f1a."));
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
        QStringLiteral("Archivo P12 (*.p12 *.pfx)"), nullptr, QFileDialog::DontUseNativeDialog);
    // With a screen reader's bridge on, the window does not get the focus back
    // by itself once the dialog is gone.
    QApplication::setActiveWindow(this);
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
        showOutcome(QStringLiteral("La nueva contrase\u00f1a y su confirmaci\u00f3n no coinciden."));
        return;
    }

    if (!isStrongPassword(newPassword)) {
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
        showOutcome(QStringLiteral("La nueva contrase\u00f1a debe tener al menos 8 caracteres,\n"
                                   "incluyendo letras, n\u00fameros y s\u00edmbolos."));
        return;
    }

    setBusy(true);
    changeThread.change(path, currentPassword, newPassword);
}

void MainWindow::on_confirmPasswEdit_returnPressed()
{
    on_btnChange_clicked();
}

void MainWindow::setBusy(bool busy)
{
    changeRunning = busy;
    if (busy)
        focusBeforeChange = QApplication::focusWidget();
    // Disabled widgets drop what the user types or clicks meanwhile, so nothing
    // is replayed once the change ends.
    ui->groupP12Credentials->setEnabled(!busy);
    if (busy) {
        showOutcome(QStringLiteral("Cambiando la contrase\u00f1a; puede tardar unos segundos\u2026"));
        QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    } else {
        QApplication::restoreOverrideCursor();
        if (focusBeforeChange)
            focusBeforeChange->setFocus(Qt::OtherFocusReason);
    }
}

void MainWindow::finishChange(bool succeeded, bool fileReplaced, const QString &errorText)
{
    changeThread.wait();
    setBusy(false);

    // Once the file is replaced, the old password opens nothing: a retry could not work.
    if (fileReplaced) {
        ui->p12FilePathEdit->clear();
        ui->passwEdit->clear();
        ui->newPasswEdit->clear();
        ui->confirmPasswEdit->clear();
    } else {
        ui->passwEdit->clear();
    }
    if (succeeded)
        showOutcome(QStringLiteral("Contrase\u00f1a actualizada correctamente."));
    else
        showOutcome(errorText.isEmpty() ? QStringLiteral("Error actualizando contrase\u00f1a.") : errorText);

    if (closeWhenChangeEnds)
        close();
}

void MainWindow::showOutcome(const QString &text)
{
    showMessage(ui->editMessage, text);
    accessibility::announce(ui->groupMessage, text);
}
