#pragma once
// Whether each transfer command shows, is enabled and what it is called, for the selection and
// the panel: the main menu's items and the list's context menu alike (context items carry
// kContextTagOffset on their tag). It reads the window only through Inputs, so tests give it a
// stand-in.
#include "LKMainWindowIds.h"
#include "core/Task.h"

#include <QStringList>
#include <vector>

class QAction;

class LKMenuValidator {
public:
    class Inputs {
    public:
        virtual ~Inputs() = default;
        virtual int panel() const = 0;
        virtual int selectedTasksCount() = 0;
        // The selected transfers' records, one an id; null for an id without a local record
        // (a remote item).
        virtual std::vector<TaskPtr> selectedTasks() = 0;
        virtual bool resumeAllEnabled() const = 0;
        virtual bool pauseAllEnabled() const = 0;
        virtual bool endUserDiagnosticEnabled() = 0;
        virtual bool finishedCountGreaterThanZero(bool remote) = 0;
        virtual bool transferCountGreaterThanZero(bool remote) = 0;
    };

    explicit LKMenuValidator(Inputs& inputs) : in_(inputs) {}

    // Sets the item's visibility, enabled state and title; true when it is enabled.
    bool validateMenuItem(QAction* item);

private:
    void applySelectionStatus(QAction* item, int tag, int n);

    Inputs& in_;
};
