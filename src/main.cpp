#include "mainwindow.h"

#include "keymantle/secretprotection.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QStringList>
#include <QTranslator>

namespace {

// Qt's own dialogs, error boxes and context menus speak the window's language
// whatever the system's. The Windows package puts the file in "translations"
// beside the program; elsewhere it is in Qt's own folder.
void loadQtSpanish(QTranslator &translator)
{
    const QStringList folders{QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                              QLibraryInfo::location(QLibraryInfo::TranslationsPath)};
    for (const QString &folder : folders) {
        if (translator.load(QStringLiteral("qtbase_es"), folder)) {
            QCoreApplication::installTranslator(&translator);
            return;
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all: OpenSSL takes its memory functions only before it has
    // allocated anything, and no crash may write the passwords to disk.
    keymantle::installWipingAllocator();
    keymantle::disableCrashDumps();
    // Scaling must be chosen before the application object exists; without it
    // the fixed-height fields clip their text on high-density screens.
#if QT_VERSION >= QT_VERSION_CHECK(5, 6, 0)
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    QTranslator qtTranslator;
    loadQtSpanish(qtTranslator);
    MainWindow window;
    window.show();
    return app.exec();
}
