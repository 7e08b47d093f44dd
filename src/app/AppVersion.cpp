/*
 * Supplies the program's version text and build number as fixed strings.
 */
#include "AppVersion.h"

QString larkspanVersion()
{
    return QStringLiteral("0.1.0");
}

QString larkspanBuildNumber()
{
    return QStringLiteral("2300");
}
