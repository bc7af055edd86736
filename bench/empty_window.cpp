// The yardstick for start-up: one empty window of the program's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(600, 300);
    window.show();
    return app.exec();
}
