#include "AlertBox.h"

#include <QMessageBox>

void AlertBox::install(QWidget*) {}
QMessageBox* AlertBox::build(AlertRequest&, QWidget* parent) { return new QMessageBox(parent); }
int AlertBox::run(AlertRequest&, QWidget*) { return kAlertNoAnswer; }
