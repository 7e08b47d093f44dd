// Every test process gets fresh home folders and an offscreen application object.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#ifdef LARKSPAN_TEST_WIDGETS
#include <QApplication>
// Defined by the window tests: what must happen before the application object exists.
void larkspanTestBeforeApplication();
#else
#include <QGuiApplication>
#endif

int main(int argc, char** argv)
{
    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/larkspan-case-XXXXXX"));
    if (!root.isValid())
        return 2;
    const QString base = root.path();
    for (const char* dir : {"home", "data", "config", "cache", "runtime"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(dir));
    QFile::setPermissions(base + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", (base + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_DATA_HOME", (base + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (base + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (base + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (base + QStringLiteral("/runtime")).toUtf8());
    qunsetenv("XDG_DOWNLOAD_DIR");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

#ifdef LARKSPAN_TEST_WIDGETS
    larkspanTestBeforeApplication();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
#else
    QGuiApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("Larkspan"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
