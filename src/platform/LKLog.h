#pragma once
// The two log functions, both to standard error with the program's prefix: the debug log, a
// failure with its cause and context (printf-style; never a secret), and the console log.
#include <QString>

void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

void consoleLog(const QString& text);
