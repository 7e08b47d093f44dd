#pragma once
// The cache of 32x32 file-type icons in the home folder's icon folder, one PNG file per kind.
#include <QString>

class LKImageUtil {
public:
    static constexpr const char* kCautionKey = "LKCaution"; // transfers in an error status
    static constexpr const char* kFolderKey = "LKFolder";   // multi-file torrents
    static constexpr const char* kEmptyKey = ".empty";      // no usable extension
    static constexpr int kMaxExtensionLength = 16;

    // The icon file for a transfer, made when missing; updated is set only when the answer
    // differs from a non-empty old path.
    static QString updateIconPath(const QString& oldPath, const QString& url, const QString& name,
                                  qint64 status, bool multiFiles, bool* updated);
    // Empties the icon folder when the last clean-up ("clearIcon") is more than 30 days old.
    static void cleanIconFolderEvery30Days();
    static void cleanIconFolder();
    // The cache key (file name) for these values: "LKCaution", "LKFolder", an extension or ".empty".
    // The extension is kept only when it is short and made of ASCII letters, digits, "_", "+" and
    // "-" (lower-cased); anything else is ".empty".
    static QString iconKey(const QString& url, const QString& name, qint64 status, bool multiFiles);
    // The icon file of a key: the icon folder / key + ".png". Drawn (32x32, from the icon theme by
    // the MIME type of the extension) on the main thread; a request from another thread queues the
    // drawing there, ahead of whatever that thread posts next.
    static QString iconPathForKey(const QString& key);
};
