/*
 * Shows an AlertRequest as a modal message box and carries the answer back into it. install
 * registers run as the presenter; run builds the box, executes it, takes the result from the
 * clicked button and copies the form's values into the request's accessory. Dynamic properties tie
 * widgets to the request: a result code on each button and a field index on each input.
 */
#include "AlertBox.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>

namespace {
// Written by buildForm and looked up by readBack to match a widget to its entry in
// accessory.fields.
const char* kFieldIndex = "larkspanAlertField";

QWidget* buildForm(AlertAccessory& accessory, QWidget* parent)
{
    auto* form = new QWidget(parent);
    auto* layout = new QFormLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < accessory.fields.size(); ++i) {
        const AlertAccessory::Field& f = accessory.fields[i];
        QWidget* w = nullptr;
        if (f.kind == AlertAccessory::Field::Kind::CheckBox) {
            auto* box = new QCheckBox(f.label, form);
            box->setChecked(f.checked);
            // The box carries its own text, so the label column stays empty.
            layout->addRow(QString(), box);
            w = box;
        } else {
            auto* edit = new QLineEdit(f.text, form);
            edit->setPlaceholderText(f.placeholder);
            if (f.kind == AlertAccessory::Field::Kind::Password)
                edit->setEchoMode(QLineEdit::Password);
            layout->addRow(f.label, edit);
            w = edit;
        }
        w->setProperty(kFieldIndex, i);
    }
    return form;
}

// QMessageBox has no place for an accessory view: it goes into the box's grid above the buttons.
void addAccessory(QMessageBox* box, QWidget* view)
{
    // Relies on QMessageBox laying itself out in a grid; if that or the button row is not found,
    // the view is simply appended.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    auto* buttons = box->findChild<QDialogButtonBox*>();
    if (!grid || !buttons) {
        box->layout()->addWidget(view);
        return;
    }
    // The buttons move down to make room: with 3 rows the view takes row 3 and the buttons row 4.
    // The view starts at column 1, leaving the icon's column free.
    grid->removeWidget(buttons);
    const int row = grid->rowCount();
    grid->addWidget(view, row, 1, 1, grid->columnCount() - 1);
    grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
}

void readBack(QMessageBox* box, AlertAccessory& accessory)
{
    // The search goes through nested widgets too; those without the index, such as a caller's own
    // view, are skipped.
    for (QWidget* w : box->findChildren<QWidget*>()) {
        const QVariant index = w->property(kFieldIndex);
        if (!index.isValid() || index.toInt() >= accessory.fields.size())
            continue;
        AlertAccessory::Field& f = accessory.fields[index.toInt()];
        if (auto* check = qobject_cast<QCheckBox*>(w))
            f.checked = check->isChecked();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            f.text = edit->text();
    }
}

// Accepts the plain and the translated title, as callers may pass either.
bool isCancelTitle(const QString& title)
{
    return title == QLatin1String("Cancel") || title == QCoreApplication::translate("AlertBox", "Cancel");
}
} // namespace

QMessageBox* AlertBox::build(AlertRequest& request, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Larkspan"));
    // Alerts name transfers and hosts, which come from outside: shown as they are, never as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(request.title);
    box->setInformativeText(request.text);
    // The label exists only once setInformativeText has been given some text, so this lookup must
    // follow it.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    // Added left to right with one role, so they stand in the caller's order on every desktop;
    // the answer counts them from the right.
    const QStringList order = request.buttonsInOrder();
    // Entry 0 is the rightmost button, so it is added last: three buttons go in as 2, 1, 0 and the
    // default is set on the final pass.
    for (int i = int(order.size()) - 1; i >= 0; --i) {
        QPushButton* b = box->addButton(order[i], QMessageBox::ActionRole);
        b->setProperty("larkspanAlertResult", kAlertFirstButtonReturn + i);
        if (i == 0)
            box->setDefaultButton(b);
        // With several buttons and none titled Cancel, Qt finds no escape button and the Escape
        // key does nothing.
        if (isCancelTitle(order[i]) || order.size() == 1)
            box->setEscapeButton(b);
    }
    if (request.accessory) {
        // A view supplied by the caller wins; fields are turned into a form only without one.
        QWidget* view = qobject_cast<QWidget*>(request.accessory->view);
        if (!view && !request.accessory->fields.isEmpty())
            view = buildForm(*request.accessory, box);
        if (view)
            addAccessory(box, view);
    }
    return box;
}

int AlertBox::run(AlertRequest& request, QWidget* parent)
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    QMessageBox* box = build(request, parent);
    box->exec();
    // Stays the answer when the box ends with no button clicked.
    int result = kAlertNoAnswer;
    if (QAbstractButton* clicked = box->clickedButton())
        result = clicked->property("larkspanAlertResult").toInt();
    if (request.accessory) {
        // Runs whichever button was pressed, so edits reach the accessory even after Cancel.
        readBack(box, *request.accessory);
        if (QWidget* view = qobject_cast<QWidget*>(request.accessory->view))
            view->setParent(nullptr); // the caller's view outlives the box
    }
    // Must come last: it destroys the remaining children, including the form from buildForm.
    delete box;
    return result;
}

void AlertBox::install(QWidget* parent)
{
    // The presenter may be called after the parent is gone; the pointer is then null and the alert
    // appears without a parent.
    QPointer<QWidget> owner(parent);
    AlertPresenter::setPresenter([owner](AlertRequest& request) { return run(request, owner.data()); });
}
