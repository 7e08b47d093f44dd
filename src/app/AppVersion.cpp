#include "AppVersion.h"

QString larkspanVersion()
{
    return QStringLiteral("0.1.0");
}
