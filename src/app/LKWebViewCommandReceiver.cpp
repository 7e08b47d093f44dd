/*
 * Passes calls from the list pages on to a delegate, after checking that arguments meant as text
 * are text and that a delegate is set. Pausing and removing go to the remote or the local delegate
 * method by the id's prefix, and share calls are thinned out by time. These calls answer 0 whether
 * or not anything was done, so a page cannot tell a dropped call from a served one. Shortening a
 * name needs no delegate and works from font metrics alone.
 */
#include "LKWebViewCommandReceiver.h"

#include "platform/RefTime.h"

#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <limits>

namespace {
// Page calls arrive as JSON values: anything but a string is not an id.
bool textArgument(const QVariant& v, QString* out)
{
    if (v.typeId() != QMetaType::QString)
        return false;
    *out = v.toString();
    return true;
}
} // namespace

// The last share time starts at minus infinity, so the first share call passes the interval test
// whatever the clock reads.
LKWebViewCommandReceiver::LKWebViewCommandReceiver(LKWebViewCommandReceiverDelegate* delegate, QObject* parent)
    : QObject(parent), delegate_(delegate), attr_(nameFont()), lastShareClick_(-std::numeric_limits<RefTime>::infinity())
{
}

QFont LKWebViewCommandReceiver::nameFont()
{
    QFont font(QStringLiteral("Helvetica"));
    font.setPixelSize(12);
    font.setStyleStrategy(QFont::PreferAntialias);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

int LKWebViewCommandReceiver::pauseResumeOpenTask(const QVariant& uiid)
{
    QString id;
    if (!textArgument(uiid, &id) || !delegate_)
        return 0;
    // The prefix only selects the method and stays on the id: "rt:5" arrives as "rt:5".
    if (id.startsWith(QLatin1String(kRemotePrefix)))
        delegate_->pauseResumeRemoteTaskWithUIID(id);
    else
        delegate_->pauseResumeOpenTaskWithUIID(id);
    return 0;
}

int LKWebViewCommandReceiver::removeTask(const QVariant& uiid)
{
    QString id;
    if (!textArgument(uiid, &id) || !delegate_)
        return 0;
    if (id.startsWith(QLatin1String(kRemotePrefix)))
        delegate_->removeRemoteTaskWithUIID(id);
    else
        delegate_->removeTaskWithUIID(id);
    return 0;
}

int LKWebViewCommandReceiver::shareTask(const QVariant& text)
{
    QString parameter;
    if (!textArgument(text, &parameter) || !delegate_)
        return 0;
    const RefTime now = Clock::now();
    // A dropped call leaves lastShareClick_ alone, so the interval counts from the last accepted
    // one: of calls at 0, 0.2 and 0.4 the first and third go through.
    if (now - lastShareClick_ < kShareInterval)
        return 0;
    lastShareClick_ = now;
    delegate_->shareTaskWithParameter(parameter);
    return 0;
}

int LKWebViewCommandReceiver::renameTask(const QVariant& uiid, const QVariant& newName)
{
    QString id, name;
    if (!textArgument(uiid, &id) || !textArgument(newName, &name) || !delegate_)
        return 0;
    delegate_->renameTaskWithUIID(id, name);
    return 0;
}

int LKWebViewCommandReceiver::openSpeedLimit()
{
    if (delegate_)
        delegate_->openSpeedLimitPopover();
    return 0;
}

QString LKWebViewCommandReceiver::truncateMiddle(const QVariant& text, const QVariant& width)
{
    // A width that cannot be read as a number becomes 0, which shortens the text as far as it
    // goes.
    return stringByTruncateMiddle(text, width.toInt(), attr_);
}

int LKWebViewCommandReceiver::learnMore()
{
    if (delegate_)
        delegate_->learnMore();
    return 0;
}

int LKWebViewCommandReceiver::connectRemote()
{
    if (delegate_)
        delegate_->connectRemote();
    return 0;
}

int LKWebViewCommandReceiver::selectionChanged(const QVariant& page, const QVariant& ids)
{
    QString which, text;
    if (!textArgument(page, &which) || !textArgument(ids, &text) || !delegate_)
        return 0;
    QStringList selected;
    // Text that does not parse as a JSON array gives an empty one, so the delegate then hears of
    // an empty selection.
    for (const QJsonValue& v : QJsonDocument::fromJson(text.toUtf8()).array())
        if (v.isString())
            selected << v.toString();
    delegate_->selectionChangedInPage(which == QLatin1String("remote"), selected);
    return 0;
}

QString LKWebViewCommandReceiver::stringByTruncateMiddle(const QVariant& text, int width, const QFont& font)
{
    if (text.typeId() != QMetaType::QString)
        return QString();
    QString m = text.toString();
    if (m.isEmpty())
        return m;
    const QFontMetricsF metrics(font);
    const QString ellipsis(QChar(0x2026));
    if (width >= metrics.horizontalAdvance(m))
        return m;
    // The ellipsis stands in for the middle character, and each miss removes that character for
    // good: "abcdefg" is tried as "abc…efg", then "abc…fg", then "ab…fg".
    while (m.size() >= 3) {
        const qsizetype i = m.size() / 2;
        const QString candidate = m.left(i) + ellipsis + m.mid(i + 1);
        if (metrics.horizontalAdvance(candidate) <= width)
            break;
        m.remove(i, 1);
        if (m.size() <= 2)
            break;
    }
    // Rebuilds the candidate that fitted. If none did, two characters are left and "ag" gives
    // "a…", which may still be wider than asked; a single character gives the ellipsis alone.
    const qsizetype i = m.size() / 2;
    return m.left(i) + ellipsis + m.mid(i + 1);
}
