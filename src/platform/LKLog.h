#pragma once
// The program's one log call: it always writes, to standard error with the program's prefix
// ("larkspan[pid]: text"). A failure is logged once, by the code that decides what to do about
// it, with its context (which transfer, file or item) and never a secret.
#include "platform/LKError.h"

#include <QString>

void consoleLog(const QString& text);

// The libraries' own reports on standard error (the web engine's set-up, the sound library's
// missing card) are kept from the console unless the environment variable LARKSPAN_DEBUG is set
// to a value other than 0.
inline constexpr const char* kDebugVariable = "LARKSPAN_DEBUG";
bool libraryReportsWanted();
inline void consoleLog(const LKError& error)
{
    consoleLog(error.text());
}
