#pragma once
// The value transformers that stand between a bound control and its setting: a stored bool and
// the index of a two-item pop-up, a path and its display name, a bool and an image name, a path and
// the hidden flag of a menu item. Each is a pure function over QVariant; bindSetting (below) runs
// them whenever the control or its setting changes.
//
// The settings file is INI, which hands bools back as the texts "true" and "false" and numbers as
// text: those texts count as the bool-like and integer-like values they stand for.
#include <QList>
#include <QString>
#include <QVariant>
#include <functional>

class QObject;
class QWidget;

struct LKValueTransformer {
    enum class ValueClass { Number, Text, Image };
    using Function = QVariant (*)(const QVariant&);

    const char* name;
    ValueClass transformedValueClass;
    Function transformedValue;
    Function reverseTransformedValue; // null: one way only

    bool allowsReverseTransformation() const { return reverseTransformedValue != nullptr; }

    // The transformer of that class name, or null.
    static const LKValueTransformer* named(const QString& name);
    static const QList<LKValueTransformer>& all();

    // What a missing or empty download folder shows.
    static QString notSetText();
    // The part of a path that a sandbox container of this program adds (removed for display).
    static QString containerPart();

    // Bool-like: a bool, a number, or the INI text "true"/"false". Integer-like: a bool, an
    // integral number, or a text holding one.
    static bool isBoolLike(const QVariant& v);
    static bool boolValue(const QVariant& v);
    static bool isIntegerLike(const QVariant& v);
    static qint64 integerValue(const QVariant& v);
};

// The transformers by their class names; the binding code and the panes use these.
struct LKRemoveDataTransformer {
    static QVariant transformedValue(const QVariant& v);
    static QVariant reverseTransformedValue(const QVariant& v);
};
struct LKShowProgressTransformer {
    static QVariant transformedValue(const QVariant& v);
    static QVariant reverseTransformedValue(const QVariant& v);
};
struct LKEraseDownloadPathMenuitemHiddenTransformer {
    static QVariant transformedValue(const QVariant& v);
};
struct LKDownloadPathTransformer {
    static QVariant transformedValue(const QVariant& v);
};
struct LKRemoteAsDefaultAddUrlImageTransformer {
    static QVariant transformedValue(const QVariant& v);
};
struct LKRemoteAsDefaultAddUrlImageAltTransformer {
    static QVariant transformedValue(const QVariant& v);
};
struct LKRemoteAsDefaultDockImageTransformer {
    static QVariant transformedValue(const QVariant& v);
};

// Binds a property of widget to the setting key, both ways: the control shows toView(setting)
// now and whenever the setting changes (from any thread: the control is updated on its own
// thread), and a change of the control stores toModel(control's value). An empty toView shows the
// setting as it is; an empty toModel makes the binding one way (the control only shows). property
// null: the widget's user property ("checked", "text", ...), "currentIndex" for a combo box. The
// binding lives as long as the widget; answers it (null when the property does not exist).
QObject* bindSetting(QWidget* widget, const QString& key, std::function<QVariant(const QVariant&)> toView,
                     std::function<QVariant(const QVariant&)> toModel, const char* property = nullptr);
// The same with a transformer (forward to the control, reverse to the setting when it has one).
QObject* bindSetting(QWidget* widget, const QString& key, const LKValueTransformer& transformer,
                     const char* property = nullptr);
