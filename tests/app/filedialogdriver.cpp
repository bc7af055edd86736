#include "filedialogdriver.h"
#include "typing.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

FileDialogDriver::FileDialogDriver(std::function<void(QFileDialog *)> action)
    : m_action(std::move(action))
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &FileDialogDriver::poll);
    m_timer.start();
}

void FileDialogDriver::poll()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        if (!dialog || !dialog->isVisible())
            continue;
        m_timer.stop();
        title = dialog->windowTitle();
        nameFilters = dialog->nameFilters();
        nativeDialogDisabled = dialog->testOption(QFileDialog::DontUseNativeDialog);
        modal = dialog->isModal();
        parentWidget = dialog->parentWidget();
        m_handled = true;
        m_action(dialog);
        return;
    }
}

void typePathAndAccept(QFileDialog *dialog, const QString &path)
{
    // A failed check returns to the dialog's own event loop: unless the dialog
    // goes, the test waits for ever instead of failing.
    auto *nameEdit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!nameEdit) {
        dialog->reject();
        QFAIL("the file dialog has no file name field");
    }
    nameEdit->setFocus();
    typeText(nameEdit, path);
    // The completer's list can open under the typed path a moment later and
    // take the Return, as it would a person's; who then presses it again. A
    // loaded machine (Wine most of all) may need many seconds for that.
    QPointer<QFileDialog> open(dialog);
    const QDeadlineTimer deadline(15000);
    while (open && open->isVisible() && !deadline.hasExpired()) {
        QTest::keyClick(nameEdit, Qt::Key_Return);
        QTest::qWait(200);
    }
    if (open && open->isVisible()) {
        open->reject();
        QFAIL(qPrintable(QStringLiteral("the file dialog stayed open after the path %1 was typed").arg(path)));
    }
}
