#pragma once
// Every size, speed, duration and date text the user sees (decimal units: 1 KB = 1000 bytes),
// escaping for the list pages' script calls, and the search panel's size limits.
#include "platform/RefTime.h"

#include <QDateTime>
#include <QString>

class LKStringUtil {
public:
    static QString byteToHumanReadable(qint64 n);
    static QString speedToHumanReadable(qint64 bytesPerSecond);
    static QString durationToHumanReadable(qint64 seconds);
    static QString timeToHumanReadable(RefTime t);
    // The same, with the start of today already known (a list of many times asks it once).
    static QString timeToHumanReadable(RefTime t, RefTime startOfToday);
    static RefTime startOfToday();
    static QDateTime startOfDay(const QDateTime& date);
    // Safe inside a single-quoted script string: backslashes, quotes, line ends and the two
    // Unicode line separators are escaped.
    static QString jsEscape(const QString& text);
    // The one rule for a name or other text from outside before it is stored, shown or given to
    // the disk: control characters and format characters (bidirectional overrides and isolates,
    // zero-width characters, ...) dropped, so that no name reads otherwise than it is, and the
    // text bounded to maxLength UTF-16 units, never splitting a character.
    static constexpr qsizetype kMaxTextLength = 2048;
    static QString cleanText(const QString& text, qsizetype maxLength = kMaxTextLength);
    static QString smartUpdateSearchBoundarySize(const QString& text);
    static qint64 searchBoundarySizeToByte(const QString& text);
};
