#pragma once
// The cache of 32x32 file-type icons in the home folder's icon folder, one PNG file per kind.
#include <QString>

class LKImageUtil {
public:
    // The icon file for a transfer, made when missing; updated is set only when the answer
    // differs from a non-empty old path.
    static QString updateIconPath(const QString& oldPath, const QString& url, const QString& name,
                                  qint64 status, bool multiFiles, bool* updated);
    static void cleanIconFolderEvery30Days();
    static void cleanIconFolder();
    // The cache key (file name) for these values: "LKCaution", "LKFolder", an extension or ".empty".
    static QString iconKey(const QString& url, const QString& name, qint64 status, bool multiFiles);
};
