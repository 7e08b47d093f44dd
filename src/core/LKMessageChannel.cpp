#include "core/LKMessageChannel.h"

bool LKMessageChannel::isKnownMessage(const QString&) { return false; }
QVariantMap LKMessageChannel::makeMessage(const QString& name, const QVariantMap& keys)
{
    QVariantMap m = keys;
    m.insert(QString::fromLatin1(kMsg), name);
    return m;
}
void LKMessageChannel::postMessageToMainThread(const QVariantMap&, bool) {}
void LKMessageChannel::doPostMessageToMainThread(const QVariantMap&) {}
void LKMessageChannel::shutdown() {}
void LKMessageChannel::reopen() {}
