#pragma once
#include <QString>

// The program's version as the package gives it.
QString larkspanVersion();
