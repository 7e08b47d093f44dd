/*
 * Converts stored settings to what a control shows and back, and keeps the two in step. Small
 * helpers sort a QVariant into nothing, number, text, bool-like or integer-like, and the
 * transformers build on them, with a fixed answer for values they cannot use. The table in all()
 * ties names to these functions, and named() looks one up. bindSetting chooses the widget's
 * property and creates a SettingBinding, which carries setting changes through toView and control
 * changes through toModel, with one flag that stops either from echoing into the other.
 */
#include "LKValueTransformers.h"

#include "platform/LKLog.h"
#include "platform/Defaults.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QWidget>

namespace {
// In Qt 6 a variant made from a null QString is not itself null, so such a text is not "nothing"
// and goes on to the type checks.
bool isNothing(const QVariant& v)
{
    return !v.isValid() || v.isNull();
}

bool isNumber(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong:
    case QMetaType::ULongLong: case QMetaType::Double: case QMetaType::Float: case QMetaType::Short:
    case QMetaType::UShort: case QMetaType::Long: case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool isText(const QVariant& v)
{
    return v.typeId() == QMetaType::QString;
}

void wrongKind(const char* transformer, const QVariant& v)
{
    consoleLog(QStringLiteral("%1: unexpected value of type %2").arg(QLatin1String(transformer), QLatin1String(v.typeName())));
}

// The forward rule of the three bool <-> index transformers.
QVariant boolToIndex(const char* name, const QVariant& v)
{
    // A missing setting quietly counts as false, index 0; a value of the wrong kind gives 0 too,
    // but is logged.
    if (isNothing(v))
        return 0;
    if (!LKValueTransformer::isBoolLike(v)) {
        wrongKind(name, v);
        return 0;
    }
    return LKValueTransformer::boolValue(v) ? 1 : 0;
}

QVariant indexToBool(const char* name, const QVariant& v)
{
    // An invalid variant is not integer-like, so here, unlike in boolToIndex, a missing value is
    // logged.
    if (!LKValueTransformer::isIntegerLike(v)) {
        wrongKind(name, v);
        return false;
    }
    // Every index but 0 gives true, -1 included.
    return LKValueTransformer::integerValue(v) != 0;
}

QVariant imageFor(const QVariant& v, const char* yes, const char* no)
{
    // A value that is not bool-like, a missing setting among them, picks the "no" image without a
    // log line.
    const bool on = LKValueTransformer::isBoolLike(v) && LKValueTransformer::boolValue(v);
    return QString::fromLatin1(on ? yes : no);
}

// Each wrapper fixes the name that goes to the log, which leaves the plain one-argument signature
// that the table's function pointers need.
QVariant removeDataForward(const QVariant& v) { return boolToIndex("LKRemoveDataTransformer", v); }
QVariant removeDataBack(const QVariant& v) { return indexToBool("LKRemoveDataTransformer", v); }
QVariant openWithFinderForward(const QVariant& v) { return boolToIndex("LKOpenWithFinderTransformer", v); }
QVariant openWithFinderBack(const QVariant& v) { return indexToBool("LKOpenWithFinderTransformer", v); }
QVariant remoteAsDefaultForward(const QVariant& v) { return boolToIndex("LKRemoteAsDefaultTransformer", v); }
QVariant remoteAsDefaultBack(const QVariant& v) { return indexToBool("LKRemoteAsDefaultTransformer", v); }
} // namespace

bool LKValueTransformer::isBoolLike(const QVariant& v)
{
    if (isNumber(v))
        return true;
    // The match is exact: "True" or "1" as text is not bool-like, though the number 1 is.
    return isText(v) && (v.toString() == QLatin1String("true") || v.toString() == QLatin1String("false"));
}

bool LKValueTransformer::boolValue(const QVariant& v)
{
    // Check isBoolLike first: a text other than "true" comes out as false here with no sign of
    // trouble.
    if (isText(v))
        return v.toString() == QLatin1String("true");
    return v.toBool();
}

bool LKValueTransformer::isIntegerLike(const QVariant& v)
{
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        // The trip through qint64 must leave the number unchanged: 3.0 passes, while 2.5 becomes
        // 2.0 and fails.
        return d == double(qint64(d));
    }
    if (isNumber(v))
        return true;
    if (!isText(v))
        return false;
    bool ok = false;
    // The whole text has to parse as a base-ten integer: "12" passes, "1.5" and "true" do not.
    v.toString().toLongLong(&ok);
    return ok;
}

qint64 LKValueTransformer::integerValue(const QVariant& v)
{
    // Meant for values that isIntegerLike accepts; a text that does not parse would give 0 here
    // unnoticed.
    return v.toLongLong();
}

QString LKValueTransformer::notSetText()
{
    return QCoreApplication::translate("LKValueTransformer", "--- Not Set ---");
}

QString LKValueTransformer::containerPart()
{
    return QStringLiteral("/Library/Containers/%1/Data").arg(QStringLiteral("larkspan"));
}

QVariant LKRemoveDataTransformer::transformedValue(const QVariant& v) { return removeDataForward(v); }
QVariant LKRemoveDataTransformer::reverseTransformedValue(const QVariant& v) { return removeDataBack(v); }

QVariant LKShowProgressTransformer::transformedValue(const QVariant& v)
{
    // The index runs opposite to boolToIndex: true is 0 and false is 1. A missing setting
    // therefore shows as true does, while a value of the wrong kind shows as false does.
    if (isNothing(v))
        return 0;
    if (!LKValueTransformer::isBoolLike(v)) {
        wrongKind("LKShowProgressTransformer", v);
        return 1;
    }
    return LKValueTransformer::boolValue(v) ? 0 : 1;
}

QVariant LKShowProgressTransformer::reverseTransformedValue(const QVariant& v)
{
    // Mirrors the forward rule, so index 0 gives true and any other false; a value that is not
    // integer-like falls back to true.
    if (!LKValueTransformer::isIntegerLike(v)) {
        wrongKind("LKShowProgressTransformer", v);
        return true;
    }
    return LKValueTransformer::integerValue(v) == 0;
}

QVariant LKEraseDownloadPathMenuitemHiddenTransformer::transformedValue(const QVariant& v)
{
    // A missing setting gives an invalid variant, not a flag; a value that is not text gives true,
    // as an empty path does.
    if (isNothing(v))
        return QVariant();
    if (!isText(v)) {
        wrongKind("LKEraseDownloadPathMenuitemHiddenTransformer", v);
        return true;
    }
    return v.toString().isEmpty();
}

QVariant LKDownloadPathTransformer::transformedValue(const QVariant& v)
{
    // A missing setting passes on as an invalid variant; the "not set" wording is for a stored but
    // empty text.
    if (isNothing(v))
        return QVariant();
    if (!isText(v)) {
        wrongKind("LKDownloadPathTransformer", v);
        return v;
    }
    QString path = v.toString();
    if (path.isEmpty())
        return LKValueTransformer::notSetText();
    // Cuts the container part out wherever it stands:
    // "/home/u/Library/Containers/larkspan/Data/Downloads" becomes "/home/u/Downloads", which is
    // then shown as "Downloads".
    path.remove(LKValueTransformer::containerPart());
    // the last component as a file manager names it: a trailing "/" does not count
    QString trimmed = path;
    // The size test keeps a lone "/" from being chopped away to nothing.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    // With no slash lastIndexOf gives -1, so mid starts at 0 and keeps the whole text; for "/a/b"
    // it gives 2 and "b" remains.
    const QString last = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    return last.isEmpty() ? path : last;
}

QVariant LKRemoteAsDefaultAddUrlImageTransformer::transformedValue(const QVariant& v)
{
    return imageFor(v, "Tabbar_AddRemoteUrl", "Tabbar_AddUrl");
}

QVariant LKRemoteAsDefaultAddUrlImageAltTransformer::transformedValue(const QVariant& v)
{
    return imageFor(v, "Tabbar_AddRemoteUrl_Clicked", "Tabbar_AddUrl_Clicked");
}

QVariant LKRemoteAsDefaultDockImageTransformer::transformedValue(const QVariant& v)
{
    return imageFor(v, "larkspan_remote", "larkspan");
}

const QList<LKValueTransformer>& LKValueTransformer::all()
{
    using C = ValueClass;
    // Built once on first use and constant from then on, so references and pointers to its entries
    // stay good while the program runs. A null last member marks a transformer with no way back.
    static const QList<LKValueTransformer> table = {
        {"LKRemoveDataTransformer", C::Number, removeDataForward, removeDataBack},
        {"LKOpenWithFinderTransformer", C::Number, openWithFinderForward, openWithFinderBack},
        {"LKRemoteAsDefaultTransformer", C::Number, remoteAsDefaultForward, remoteAsDefaultBack},
        {"LKShowProgressTransformer", C::Number, LKShowProgressTransformer::transformedValue,
         LKShowProgressTransformer::reverseTransformedValue},
        {"LKEraseDownloadPathMenuitemHiddenTransformer", C::Number,
         LKEraseDownloadPathMenuitemHiddenTransformer::transformedValue, nullptr},
        {"LKDownloadPathTransformer", C::Text, LKDownloadPathTransformer::transformedValue, nullptr},
        {"LKRemoteAsDefaultAddUrlImageTransformer", C::Image, LKRemoteAsDefaultAddUrlImageTransformer::transformedValue, nullptr},
        {"LKRemoteAsDefaultAddUrlImageAltTransformer", C::Image,
         LKRemoteAsDefaultAddUrlImageAltTransformer::transformedValue, nullptr},
        {"LKRemoteAsDefaultDockImageTransformer", C::Image, LKRemoteAsDefaultDockImageTransformer::transformedValue, nullptr},
    };
    return table;
}

const LKValueTransformer* LKValueTransformer::named(const QString& name)
{
    // all() answers a reference, so the address returned is that of the table's own entry and the
    // caller must not delete it.
    for (const LKValueTransformer& t : all())
        if (name == QLatin1String(t.name))
            return &t;
    return nullptr;
}

// ---------------------------------------------------------------- the binding

namespace {
// Ties one widget property to one settings key. The widget is its parent and so destroys it, and
// the destructor takes the observer off; widget_ goes null with the widget, which both directions
// check before touching it.
class SettingBinding : public QObject {
    Q_OBJECT
public:
    using Transform = std::function<QVariant(const QVariant&)>;

    SettingBinding(QWidget* widget, const QMetaProperty& property, const QString& key, Transform toView, Transform toModel)
        : QObject(widget), widget_(widget), property_(property), key_(key), toView_(std::move(toView)),
          toModel_(std::move(toModel))
    {
        // This first show comes before the notify signal is connected, so filling the control
        // cannot store the value back.
        showSetting(Defaults::standard().objectForKey(key_));
        // Writers may be on any thread; the control changes on its own. The observer is removed
        // before this object goes, and removal waits for calls under way, so `this` is alive.
        token_ = Defaults::standard().addObserver(key_, [this](const QString&, const QVariant&, const QVariant& value) {
            // On this object's own thread the call runs at once, from another it is queued; a
            // queued call is dropped if the object is destroyed first.
            QMetaObject::invokeMethod(this, [this, value] { showSetting(value); }, Qt::AutoConnection);
        });
        // Without toModel or a notify signal the control only shows. storeView takes no
        // parameters, so it fits a notify signal whatever arguments that carries.
        if (toModel_ && property_.hasNotifySignal())
            QObject::connect(widget, property_.notifySignal(), this,
                             staticMetaObject.method(staticMetaObject.indexOfSlot("storeView()")));
    }

    ~SettingBinding() override { Defaults::standard().removeObserver(token_); }

private Q_SLOTS:
    void storeView()
    {
        if (updating_ || !widget_)
            return;
        // An observer call that arrives during setObject finds the flag set, so the control is not
        // rewritten while its own change is being stored.
        updating_ = true;
        Defaults::standard().setObject(toModel_(property_.read(widget_)), key_);
        updating_ = false;
    }

private:
    void showSetting(const QVariant& value)
    {
        if (updating_ || !widget_)
            return;
        // Writing the property can emit its notify signal, which lands in storeView; the flag ends
        // it there, so a shown value is not stored again.
        updating_ = true;
        property_.write(widget_, toView_ ? toView_(value) : value);
        updating_ = false;
    }

    QPointer<QWidget> widget_;
    QMetaProperty property_;
    QString key_;
    Transform toView_, toModel_;
    quint64 token_ = 0;
    bool updating_ = false; // a change this binding makes is not carried back
};
} // namespace

QObject* bindSetting(QWidget* widget, const QString& key, std::function<QVariant(const QVariant&)> toView,
                     std::function<QVariant(const QVariant&)> toModel, const char* property)
{
    if (!widget)
        return nullptr;
    const QMetaObject* meta = widget->metaObject();
    QMetaProperty prop;
    if (property)
        prop = meta->property(meta->indexOfProperty(property));
    else if (qobject_cast<QComboBox*>(widget))
        prop = meta->property(meta->indexOfProperty("currentIndex"));
    else
        prop = meta->userProperty();
    // An unknown name gives index -1 and with it an invalid property, so a misspelt name ends
    // here, as a read-only property does.
    if (!prop.isValid() || !prop.isWritable()) {
        consoleLog(QStringLiteral("bindSetting: %1 has no such property").arg(QLatin1String(meta->className())));
        return nullptr;
    }
    return new SettingBinding(widget, prop, key, std::move(toView), std::move(toModel));
}

QObject* bindSetting(QWidget* widget, const QString& key, const LKValueTransformer& transformer, const char* property)
{
    // Left empty for a one-way transformer, so the binding does not listen to the control.
    std::function<QVariant(const QVariant&)> back;
    if (transformer.reverseTransformedValue)
        back = transformer.reverseTransformedValue;
    return bindSetting(widget, key, transformer.transformedValue, back, property);
}

#include "LKValueTransformers.moc"
