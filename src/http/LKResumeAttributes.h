#pragma once
// The two resume values of a temporary file: extended attributes of the open file, or, where the
// file system refuses user attributes or the value is too long for it, a small side file next to
// the temporary file ("<temporary path>.<attribute suffix>").
#include <QByteArray>
#include <QString>
#include <optional>

class LKResumeAttributes {
public:
    // Stores value; answers 0 or the system error number of a failure.
    static int set(int fd, const QString& path, const char* name, const QByteArray& value);
    // The value, or nothing (error set to the system error number when given).
    static std::optional<QByteArray> get(int fd, const QString& path, const char* name, int maxLength, int* error = nullptr);
    static std::optional<QByteArray> getByPath(const QString& path, const char* name, int maxLength);
    static void removeSideFiles(const QString& path);
    // Removes both values, attributes and side files: a finished file carries no resume state.
    static void removeAll(const QString& path);
    // Moves side files that belong to from along to to (after the file itself moved).
    static void moveSideFiles(const QString& from, const QString& to);
    static QString sideFilePath(const QString& path, const char* name);
    // Tests: behave as if the file system refused every attribute.
    static void setAttributesRefused(bool refused);
};
