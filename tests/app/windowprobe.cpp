// Preloaded into the real program: once its window is on screen, reports what
// the window shows on standard output, then closes it as a user would.

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

namespace {

void report(const QString &line)
{
    std::fputs(qPrintable(QStringLiteral("probe: ") + line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString rectText(const QRect &r)
{
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QWidget *shownWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed())
            return widget;
    }
    return nullptr;
}

void inspectAndClose(QWidget *window)
{
    report(QStringLiteral("class ") + QLatin1String(window->metaObject()->className()));
    report(QStringLiteral("geometry ") + rectText(window->geometry()));
    auto *path = window->findChild<QLineEdit *>(QStringLiteral("p12FilePathEdit"));
    report(QStringLiteral("path [") + (path ? path->text() : QStringLiteral("(missing)")) + QLatin1Char(']'));
    QStringList sizes;
    for (const QSize &size : window->windowIcon().availableSizes())
        sizes << QString::number(size.width());
    report(QStringLiteral("icon ") + sizes.join(QLatin1Char(' ')));
    report(QStringLiteral("resources ") + QString::number(QFile::exists(QStringLiteral(":/icons/app.ico")))
           + QLatin1Char(' ') + QString::number(QFile::exists(QStringLiteral(":/img/img/key.png"))));

    QObject::connect(window, &QObject::destroyed, [] { report(QStringLiteral("window destroyed")); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { report(QStringLiteral("event loop ended")); });
    window->close();
}

void startProbe()
{
    qAddPostRoutine([] { report(QStringLiteral("application destroyed")); });
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, ticks = 0]() mutable {
        if (QWidget *window = shownWindow()) {
            timer->stop();
            inspectAndClose(window);
        } else if (++ticks > 500) {
            timer->stop();
            report(QStringLiteral("no window shown"));
            std::_Exit(3);
        }
    });
    timer->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
