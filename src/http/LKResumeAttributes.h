#pragma once
// The two resume values of a temporary file: extended attributes of the open file, or, where the
// file system refuses user attributes or the value is too long for it, a small side file next to
// the temporary file ("<temporary path>.<attribute suffix>").
#include "platform/LKError.h"

#include <QByteArray>
#include <QString>
#include <optional>

class LKResumeAttributes {
public:
    // Stores value; a failure carries the system error number.
    static LKResult<void> set(int fd, const QString& path, const char* name, const QByteArray& value);
    // The value; without one, the attribute's error (ENODATA when the file has none).
    static LKResult<QByteArray> get(int fd, const QString& path, const char* name, int maxLength);
    static std::optional<QByteArray> getByPath(const QString& path, const char* name, int maxLength);
    static void removeSideFiles(const QString& path);
    // Removes both values, attributes and (unless none can be there) side files: a finished file
    // carries no resume state.
    static void removeAll(const QString& path, bool sideFiles = true);
    // Whether this process has written a side file, anywhere.
    static bool sideFilesWritten();
    // Whether side files may lie beside path: one was written in this process, or one is there
    // (left over, say, by a program stopped on a file system without user attributes).
    static bool mayHaveSideFiles(const QString& path);
    // Moves side files that belong to from along to to (after the file itself moved).
    static void moveSideFiles(const QString& from, const QString& to);
    static QString sideFilePath(const QString& path, const char* name);
    // Tests: behave as if the file system refused every attribute.
    static void setAttributesRefused(bool refused);
};
