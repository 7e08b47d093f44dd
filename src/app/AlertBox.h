#pragma once
// The alert of the desktop program: a QMessageBox whose buttons stand left to right as the caller
// names them (left, middle, right), the right one being the default and answering 1000; a button
// titled "Cancel" (or the only button) answers Escape. An accessory form becomes labelled fields.
#include "platform/AlertPresenter.h"

class QMessageBox;
class QWidget;

class AlertBox {
public:
    // Makes this the presenter of every alert of the program.
    static void install(QWidget* parent = nullptr);
    // Builds the dialog of a request without running it (the caller owns it).
    static QMessageBox* build(AlertRequest& request, QWidget* parent = nullptr);
    // Shows the request modally on the main thread and answers its AlertResult.
    static int run(AlertRequest& request, QWidget* parent = nullptr);
};
