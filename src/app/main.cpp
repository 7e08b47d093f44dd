// The program's entry: the application object, then the delegate's whole run.
#include "LKAppDelegate.h"
#include "LKIconSchemeHandler.h"

#include <QApplication>

int main(int argc, char** argv)
{
    LKIconSchemeHandler::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    return LKAppDelegate::run(app);
}
