#include "filedialogdriver.h"
#include "typing.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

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
        // Typed into before it is active, the dialog takes its name field for
        // one without focus, and its file list's selection rewrites the name.
        if (!windowActive(dialog)) {
            dialog->reject();
            return;
        }
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        nameFilters = dialog->nameFilters();
        nativeDialogDisabled = dialog->testOption(QFileDialog::DontUseNativeDialog);
        modal = dialog->isModal();
        parentWidget = dialog->parentWidget();
        m_handled = true;
        m_action(dialog);
        return;
    }
}

namespace {

// Where a key from the keyboard goes: to the completer's list while it is
// open. A key sent to the field itself would pass the list by.
void pressReturn(QLineEdit *nameEdit)
{
    QWidget *popup = QApplication::activePopupWidget();
    QTest::keyClick(popup ? popup : nameEdit, Qt::Key_Return);
}

} // namespace

bool typeFolderAndEnter(QFileDialog *dialog, const QString &folder)
{
    auto *nameEdit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (!nameEdit)
        return false;
    nameEdit->setFocus();
    typeText(nameEdit, folder);
    const auto inFolder = [&] { return QDir(dialog->directory()).canonicalPath() == QDir(folder).canonicalPath(); };
    for (int attempt = 0; attempt < 5 && !inFolder(); ++attempt) {
        pressReturn(nameEdit);
        QTest::qWait(200);
    }
    return QTest::qWaitFor(inFolder, kWindowWait);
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
    // take the Return, as it would a person's; who then presses it again.
    QPointer<QFileDialog> open(dialog);
    for (int attempt = 0; attempt < 5 && open && open->isVisible(); ++attempt) {
        pressReturn(nameEdit);
        QTest::qWait(200);
    }
    // The rest is the dialog's own work, which Wine on two cores may spread
    // over many seconds; one that never closes is rejected, so that the test
    // fails instead of waiting for ever.
    if (open && open->isVisible()) {
        QTimer::singleShot(60000, open, [open] {
            if (open && open->isVisible())
                open->reject();
        });
    }
}
