// The yardstick for start-up: one empty window of the program's size. Options
// add what any real window has, to tell the cost of each apart:
//   --text        a line of text (the first text starts the font machinery)
//   --icon FILE   a window icon read from FILE
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(600, 300);
    const QStringList arguments = app.arguments();
    if (arguments.contains(QStringLiteral("--text"))) {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Archivo P12"), &window));
    }
    const int icon = arguments.indexOf(QStringLiteral("--icon"));
    if (icon > 0 && icon + 1 < arguments.size())
        window.setWindowIcon(QIcon(arguments.at(icon + 1)));
    window.show();
    return app.exec();
}
