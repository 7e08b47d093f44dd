#pragma once
// Names every file and folder the program keeps for itself, all in the home folder "Larkspan" in
// the user's data folder ($XDG_DATA_HOME, ~/.local/share). Paths are built anew on every call;
// only appRemoteFolder and userDownloadFolder create anything.
#include <QString>
#include <QStringList>

class LKPathUtil {
public:
    static QString applicationSupportDirectory();
    static QString appHomeFolder();
    static QString filePathInAppHomeFolder(const QString& name);
    static QString folderInAppHomeFolder(const QStringList& names);
    static QString tasksSqliteFile();
    static QString authzFile();
    static QString searchRecentFile();
    static QString filterRecentFile();
    static QString clearIconFile();
    static QString iconFolder();
    static QString tmpFolder();
    static QString appRemoteFolder();
    static QString remoteToLocalFile();
    static QString userDownloadFolder();
    static QString appBinFolder();
    static QString mlnetBinFile();
    static QString mlnetConfigFolder();
    static QString mlnetTorrentsFolder();
    static QString mlnetIncomingFilesFolder();
    static QString mlnetIncomingDirectoriesFolder();

    // The one cleaner for every file name that comes from outside (links, servers, torrents, the
    // P2P core, page renames): the answer is a single path component, never "", "." or "..", with
    // no "/" and nothing LKStringUtil::cleanText drops. An empty or unusable name gives "".
    static QString safeFileName(const QString& name);
    // safeFileName, cut where needed so that the name with "." kTempExtension still fits one path
    // component: from the end of its base, so that its extension stays.
    static QString safeFileNameWithRoomForTemp(const QString& name);
    // Whether path lies strictly inside folder (not the folder itself), after resolving "." and
    // ".." and symbolic links of the existing part.
    static bool isStrictlyInside(const QString& path, const QString& folder);

    // A transfer's unfinished data lies beside its final path under this extension.
    static constexpr const char* kTempExtension = "lkspdl";
    // The one free-name rule of every rename and finish: name itself when neither it nor its
    // unfinished data lies in folder, else the first free "base 2.ext", "base 3.ext", ...
    // (the last extension kept); "" for "".
    static QString freeFileName(const QString& name, const QString& folder);
    // The n-th name of the numbered series of name (n from 2): "base n.ext", or "base n".
    static QString numberedFileName(const QString& name, qint64 n);
};
