#include "platform/AlertPresenter.h"

QStringList AlertRequest::buttonsInOrder() const { return {}; }
void AlertPresenter::setPresenter(Presenter) {}
bool AlertPresenter::hasPresenter() { return false; }
int AlertPresenter::present(AlertRequest&) { return kAlertNoAnswer; }
