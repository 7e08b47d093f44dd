#include "core/LKURLUtil.h"

#include "platform/AlertPresenter.h"

int LKCommonUtil::showAlert(const QString&, const QString&, const QString&, const QString&, const QString&, AlertAccessory*)
{
    return kAlertNoAnswer;
}
QPainterPath LKCommonUtil::clippingPathWithRect(const QRectF& rect, qreal) { QPainterPath p; p.addRect(rect); return p; }
QStringList LKCommonUtil::recentItems(bool) { return {}; }
void LKCommonUtil::pushRecentItem(const QString&, QStringList&, const QString&) {}
void LKCommonUtil::pushRecentSearch(const QString&) {}
void LKCommonUtil::pushRecentFilter(const QString&) {}
void LKCommonUtil::clearRecent(bool) {}
