#pragma once
// The two log functions: the debug log, which prints nothing (its texts are never formatted), and
// the console log, which formats its text and writes it to standard error with the program's prefix.
#include <QString>

template <typename... Args>
inline void debugLog(const char*, Args&&...)
{
}

void consoleLog(const QString& text);

// The console line for a link the add road refuses ("illegal URL:" and the link), without the
// link's user name, password and query, which may carry secrets.
void consoleLogIllegalURL(const QString& link);
