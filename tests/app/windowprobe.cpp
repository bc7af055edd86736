// Preloaded into the real program: once its window is on screen, reports what
// the window shows on standard output, then closes it as a user would.
// PROBE_OPEN_DIALOG=1 first opens the file dialog and reports its buttons;
// PROBE_CHANGE="path\ncurrent\nnew" first starts a change and closes at once.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopedPointer>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace {

// Flushed line by line, so that what was reported is not lost when the process ends through _Exit,
// which need not flush the stream.
void report(const QString &line)
{
    std::fputs(qPrintable(QStringLiteral("probe: ") + line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString rectText(const QRect &r)
{
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Null until a window is really on screen. A widget has no window handle before its native window
// is created, hence the test before isExposed. File dialogs are passed over.
QWidget *shownWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed()
            && !qobject_cast<QFileDialog *>(widget))
            return widget;
    }
    return nullptr;
}

// Null when the window has no line edit of that name.
QLineEdit *edit(QWidget *window, const char *name)
{
    return window->findChild<QLineEdit *>(QLatin1String(name));
}

void reportTexts(QWidget *window)
{
    report(QStringLiteral("title ") + window->windowTitle());
    auto *change = window->findChild<QPushButton *>(QStringLiteral("btnChange"));
    report(QStringLiteral("change button ") + (change ? change->text() : QStringLiteral("(missing)")));
    // The menu is made for this call and belongs to the caller, so the scoped pointer deletes it.
    QScopedPointer<QMenu> menu(edit(window, "passwEdit")->createStandardContextMenu());
    QStringList actions;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            actions << action->text().section(QLatin1Char('\t'), 0, 0); // shortcuts differ per platform
    }
    report(QStringLiteral("context menu ") + actions.join(QLatin1Char('|')));
}

// Sizes in the window's own pixels; the ratio says how many screen pixels each one takes.
void reportMetrics(QWidget *window)
{
    report(QStringLiteral("pixel ratio ") + QString::number(window->devicePixelRatioF()));
    // The room QLineEdit paints its text in: the contents inside the frame, less its one-pixel margins.
    QLineEdit *field = edit(window, "passwEdit");
    QStyleOptionFrame option;
    option.initFrom(field);
    // initFrom fills in only what all widgets have, such as rectangle, state and palette. The
    // frame width has to come from the style, as the default of 0 describes a field without a
    // frame.
    option.lineWidth = field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field);
    const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
    // One pixel of margin above and one below: contents 22 high leave room for 20.
    report(QStringLiteral("text height %1 room %2").arg(field->fontMetrics().height()).arg(contents.height() - 2));
    // The grabbed image is in screen pixels: at a ratio of 2, a window 400 wide gives an image 800
    // wide.
    const QImage image = window->grab().toImage();
    report(QStringLiteral("grab %1 %2").arg(image.width()).arg(image.height()));
}

void closeWindow(QWidget *window)
{
    QObject::connect(window, &QObject::destroyed, [] { report(QStringLiteral("window destroyed")); });
    // The message is read when the event loop ends, not at the close, so it includes what was
    // written in between. The window must still exist by then.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [window] {
        report(QStringLiteral("event loop ended"));
        report(QStringLiteral("message [") + edit(window, "editMessage")->text() + QLatin1Char(']'));
    });
    window->close();
}

// The dialog runs its own event loop; a timer finds it, reports it and cancels it.
void openDialogThenClose(QWidget *window)
{
    auto *finder = new QTimer(qApp);
    QObject::connect(finder, &QTimer::timeout, [finder] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QFileDialog *>(widget);
            if (!dialog || !dialog->isVisible())
                continue;
            // Stopped before the dialog is rejected, so that no later tick reports it again.
            finder->stop();
            QStringList buttons;
            for (QAbstractButton *button : dialog->findChild<QDialogButtonBox *>()->buttons())
                buttons << button->text();
            report(QStringLiteral("dialog buttons ") + buttons.join(QLatin1Char('|')));
            dialog->reject();
            return;
        }
    });
    // Started before the click, which does not return until the dialog is gone. A dialog not yet
    // visible is left for a later tick.
    finder->start(20);
    // The click waits for the next turn of the event loop, after inspectAndClose has returned.
    // closeWindow runs once reject has ended the dialog.
    QTimer::singleShot(0, window, [window] {
        window->findChild<QPushButton *>(QStringLiteral("btnP12FileChooser"))->click();
        closeWindow(window);
    });
}

// fields holds path, current and new password. A missing one counts as empty, and the new one also
// fills the confirmation.
void changeThenClose(QWidget *window, const QStringList &fields)
{
    edit(window, "p12FilePathEdit")->setText(fields.value(0));
    edit(window, "passwEdit")->setText(fields.value(1));
    edit(window, "newPasswEdit")->setText(fields.value(2));
    edit(window, "confirmPasswEdit")->setText(fields.value(2));
    window->findChild<QPushButton *>(QStringLiteral("btnChange"))->click();
    // No turn of the event loop lies between click and close, so anything the click left queued is
    // still waiting.
    closeWindow(window);
    // Prints 1 if the window refused or put off the close, 0 if it has gone from the screen.
    report(QStringLiteral("visible after close %1").arg(window->isVisible()));
}

void inspectAndClose(QWidget *window)
{
    report(QStringLiteral("class ") + QLatin1String(window->metaObject()->className()));
    report(QStringLiteral("geometry ") + rectText(window->geometry()));
    auto *path = edit(window, "p12FilePathEdit");
    report(QStringLiteral("path [") + (path ? path->text() : QStringLiteral("(missing)")) + QLatin1Char(']'));
    QStringList sizes;
    for (const QSize &size : window->windowIcon().availableSizes())
        sizes << QString::number(size.width());
    report(QStringLiteral("icon ") + sizes.join(QLatin1Char(' ')));
    report(QStringLiteral("resources ") + QString::number(QFile::exists(QStringLiteral(":/icons/app.ico")))
           + QLatin1Char(' ') + QString::number(QFile::exists(QStringLiteral(":/img/img/key.png"))));
    reportTexts(window);
    reportMetrics(window);

    // Being set is enough, whatever the value, and the dialog wins when both variables are set.
    if (qEnvironmentVariableIsSet("PROBE_OPEN_DIALOG"))
        openDialogThenClose(window);
    else if (qEnvironmentVariableIsSet("PROBE_CHANGE"))
        changeThenClose(window, qEnvironmentVariable("PROBE_CHANGE").split(QLatin1Char('\n')));
    else
        closeWindow(window);
}

void startProbe()
{
    // Post routines run while the application object is being destroyed, so this line shows that
    // the program got as far as its normal end.
    qAddPostRoutine([] { report(QStringLiteral("application destroyed")); });
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, ticks = 0]() mutable {
        if (QWidget *window = shownWindow()) {
            // Stopped first, or later ticks would inspect the same window again.
            timer->stop();
            inspectAndClose(window);
        } else if (++ticks > 500) {
            timer->stop();
            report(QStringLiteral("no window shown"));
            // Ends at once, without destructors or exit handlers, so "application destroyed" is
            // not reported.
            std::_Exit(3);
        }
    });
    // At 20 ms a tick, the 501st tick gives up after about ten seconds.
    timer->start(20);
}

} // namespace

// Runs startProbe from the constructor of the application object. The program has no window yet at
// that point, which is why startProbe polls with a timer.
Q_COREAPP_STARTUP_FUNCTION(startProbe)
