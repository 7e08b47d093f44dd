#pragma once
// The pages' own scheme for file icons, "lkicon:" + the percent-encoded path of a PNG file. Only
// PNG files inside the icon folder (or the program's resources) are served; anything else is
// refused, so a page can never read other files through an icon path.
#include <QWebEngineUrlSchemeHandler>

class LKIconSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static constexpr const char* kScheme = "lkicon";

    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    // Before the application object exists.
    static void registerScheme();
    static QString urlForPath(const QString& path);
    // The file behind an icon URL when it may be served, else "".
    static QString servablePath(const QUrl& url);

    void requestStarted(QWebEngineUrlRequestJob* job) override;
};
