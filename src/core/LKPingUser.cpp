#include "core/LKPingUser.h"

void LKPingUser::notify(const QString&, const QString&, bool) {}
QVariantMap LKPingUser::userInfoFor(const QString&, bool) { return {}; }
void LKPingUser::responseUserAction(const QString&) {}
void LKPingUser::setShouldPresentHandler(std::function<bool(const QVariantMap&)>) {}
void LKPingUser::setActivateHandler(std::function<void()>) {}
int LKPingUser::pendingNoticeCount() { return 0; }
