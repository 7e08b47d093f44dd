#pragma once
#include <QString>

// The program's version as the package gives it.
QString larkspanVersion();
// The build number: the record of the version that ran before ("UpdateFrom") holds it, and the
// upgrade steps compare it as an integer.
QString larkspanBuildNumber();
