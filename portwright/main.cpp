// The port manager: its translation installed before the window is built,
// then the window until it is closed.
#include <QApplication>
#include <QTranslator>

#include "mainwindow.h"

int main(int argc, char *argv[])
{
    QApplication a(argc, argv);
    QTranslator translator;
    // A translation that does not load leaves the source texts.
    static_cast<void>(translator.load(":/portwright.qm"));
    a.installTranslator(&translator);
    MainWindow w;
    w.show();
    return a.exec();
}
