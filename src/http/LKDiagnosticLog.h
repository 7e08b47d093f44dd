#pragma once
// The per-transfer diagnostics file: one line per event, "[seconds since 2001] message". Nothing
// secret goes in: links are written without their user name, password and query, header lines
// without cookie values.
#include <QString>
#include <cstdio>

class Task;

// Writes one line and flushes; does nothing without a file.
void appendDiagnosticLine(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

class LKDiagnosticLog {
public:
    // "<tmp folder>/lksp.<first 10 hex digits of the link's MD5>.rbt.txt"
    static QString pathForTask(const Task& task);
    // year-month-day time zone-offset
    static QString dateText();
    static QString safeLink(const QString& link);
    // Free text (a helper's output) with every link in it written as safeLink writes it.
    static QString safeText(const QString& text);
    // A header line with the value of cookies and logins blanked out.
    static QString safeHeaderLine(const QString& line);
};
