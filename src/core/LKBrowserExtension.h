#pragma once
// The browser extension and its native messaging host, installed for this user: each browser
// finds the host through a manifest in a folder of its own, naming the host program by its
// absolute path and the one extension that may talk to it.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

class LKBrowserExtension {
public:
    // The host's name, and the extension's id in Firefox and in Chromium-based browsers (made by
    // the build from browser/BrowserIds.cmake, as the extension's manifest is).
    static const char* const kHostName;
    static const char* const kFirefoxExtensionId;
    static const char* const kChromeExtensionId;
    static constexpr const char* kHostProgram = "larkspan-browser-host";
    static constexpr const char* kExtensionFolder = "browser-extension";
    static constexpr const char* kFirefoxPackage = "larkspan-browser-extension.xpi";

    // The host beside the program, unless set (tests).
    static QString hostProgram();
    static void setHostProgram(const QString& path);
    // The unpacked extension (what Chromium-based browsers load) and the packed one (Firefox), in
    // the program's shared data folder.
    static QString extensionFolder();
    static QString firefoxPackage();

    // Where the browser of the tag (LKAppUtil's kBrowserFirefox, kBrowserChrome) looks for the
    // host's manifest: Firefox in ~/.mozilla, Chromium and Google Chrome in the configuration
    // folder; empty for any other tag.
    static QStringList hostManifestPaths(int tag);
    // The manifest for that browser, naming hostProgram().
    static QByteArray hostManifest(int tag);
    // Writes the manifests; false (with why) when one could not be written.
    static bool installHost(int tag, QString* error = nullptr);
    // Every manifest of the tag is in place, names this host and only our extension, and the host
    // program is there to run.
    static bool hostInstalled(int tag);

    // Installs the host, then opens the extension for installing in that browser: the maker's page
    // when its setting holds an address, else the packed extension (Firefox) or the extensions
    // page (Chromium-based browsers). Answers the alert's title and text: what happened and what
    // is left for the user to do.
    struct Outcome {
        QString title;
        QString text;
    };
    static Outcome install(int tag);

    // How a browser is started (program and arguments; true when it started); tests replace it.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments)>;
    static void setLauncher(Launcher launcher);
};
