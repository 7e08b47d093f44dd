// Until the application delegate exists the program shows an empty window and quits cleanly.
#include "LKIconSchemeHandler.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv)
{
    LKIconSchemeHandler::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Larkspan"));
    window.resize(640, 400);
    window.show();
    if (qEnvironmentVariableIsSet("LARKSPAN_QUIT_AFTER_MS"))
        QTimer::singleShot(qEnvironmentVariableIntValue("LARKSPAN_QUIT_AFTER_MS"), &app, &QApplication::quit);
    return app.exec();
}
