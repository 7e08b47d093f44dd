#pragma once
// The modal alert, seen from code without widgets. The application installs the presenter that
// shows a real dialog (QMessageBox); tests install one that answers as they like. Buttons are
// counted in the order they are added: right first, then middle (when given), then left, and the
// answer is 1000 + that position. Without a presenter no button is pressed: kAlertNoAnswer.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

enum AlertResult : int {
    kAlertNoAnswer = 0,
    kAlertFirstButtonReturn = 1000,  // the right-hand button
    kAlertSecondButtonReturn = 1001, // the middle one, else the left-hand one
    kAlertThirdButtonReturn = 1002,  // the left-hand one when all three are given
};

// The accessory view of an alert, as a small form the presenter builds (labelled text fields,
// password fields, check boxes; their values are filled in when the alert returns), or a view
// made by the application itself (a QWidget, handed over as a QObject).
struct AlertAccessory {
    struct Field {
        enum class Kind { Text, Password, CheckBox };
        Kind kind = Kind::Text;
        QString label;       // the label beside a field, the check box's own text
        QString placeholder; // fields only
        QString text;        // in: the start value; out: what the user typed
        bool checked = false;
    };
    QList<Field> fields;
    QObject* view = nullptr;

    int addField(Field::Kind kind, const QString& label, const QString& placeholder = {},
                 const QString& text = {}, bool checked = false)
    {
        fields.append(Field{kind, label, placeholder, text, checked});
        return int(fields.size()) - 1;
    }
};

struct AlertRequest {
    QString text;  // the informative text
    QString title; // the message text
    QString leftButton, middleButton, rightButton; // empty: no such button
    AlertAccessory* accessory = nullptr;

    // The button titles in the order they are added (right, middle, left; the empty ones left out).
    QStringList buttonsInOrder() const;
};

class AlertPresenter {
public:
    using Presenter = std::function<int(AlertRequest& request)>;

    // The presenter runs on the main thread; an empty one removes it.
    static void setPresenter(Presenter presenter);
    // Shows the alert on the main thread (a caller on another thread waits for the answer).
    static int present(AlertRequest& request);
};
