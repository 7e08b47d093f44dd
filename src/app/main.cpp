// The process entry: crash capture first, then the host id, libcurl for the whole process and the
// application loop inside an exception boundary.
#include "AppVersion.h"
#include "LKAppDelegate.h"
#include "LKIconSchemeHandler.h"
#include "core/LKAppUtil.h"
#include "platform/LKLog.h"
#include "platform/CrashCapture.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPalette>
#include <curl/curl.h>

namespace {
QPalette lightPalette()
{
    QPalette p(QColor(239, 239, 239), QColor(239, 239, 239)); // button, window
    const QColor text(32, 32, 32);
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
        p.setColor(r, text);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(247, 247, 247));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 220));
    p.setColor(QPalette::PlaceholderText, QColor(128, 128, 128));
    p.setColor(QPalette::Highlight, QColor(48, 140, 198));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, QColor(0, 92, 180));
    p.setColor(QPalette::LinkVisited, QColor(96, 48, 160));
    for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, r, QColor(150, 150, 150));
    return p;
}

// The web engine's report of its set-up (some 25 lines) and Chromium's own error lines go to the
// console only when asked for (LARKSPAN_DEBUG); the program's own lines always do.
void quietLibraries()
{
    if (libraryReportsWanted())
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\ndefault.info=false"));
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + (flags.isEmpty() ? "" : " ") + "--log-level=3");
}

int runApplication(QApplication& app)
{
    return LKAppDelegate::run(app);
}
} // namespace

int main(int argc, char** argv)
{
    // SIGTERM, SIGSEGV and uncaught exceptions; SIGTERM is answered once the loop runs.
    CrashCapture::install();
    // Until the delegate has joined the program's threads, an exit() from a library (the X server
    // went away) ends the process at once instead of destroying what those threads use.
    CrashCapture::setExitEndsAtOnce(true);
    // Earlier versions kept their preferences under another platform's bundle identifier; there
    // is nothing of theirs to take over on Linux, so that step has no counterpart here.
    LKIconSchemeHandler::registerScheme();
    quietLibraries();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // One light scheme throughout: the title bar, the window's backgrounds, the list pages and the
    // new-transfer window are drawn in fixed light colours, and a dark desktop palette would put
    // its light text on them.
    app.setPalette(lightPalette());
    // The task bar and the title bar match the windows to the desktop entry, and show its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("larkspan"));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("larkspan"), QIcon(QStringLiteral(":/icons/larkspan.svg"))));
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    QCoreApplication::setApplicationVersion(larkspanVersion());
    LKAppUtil::setSerial();

    int result = 0;
    try {
        if (const CURLcode rc = curl_global_init(CURL_GLOBAL_ALL); rc != CURLE_OK)
            consoleLog(QStringLiteral("curl_global_init error %1").arg(int(rc)));
        result = runApplication(app);
        CrashCapture::setExitEndsAtOnce(false);
    } catch (...) {
        curl_global_cleanup();
        CrashCapture::recordException(std::current_exception());
        throw;
    }
    curl_global_cleanup();
    return result;
}
