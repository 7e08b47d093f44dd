#pragma once
// One call of a page function as the script the page runs. The arguments go in as one JSON text
// inside a single-quoted string literal: nothing in them can end the literal, the engine parses
// JSON faster than script, and the text's own quotes need no escape. Values are written straight into that form in one pass, so a list of thousands of
// items is never held as JSON objects first.
#include <QJsonArray>
#include <QString>
#include <QStringView>

class LKPageCall {
public:
    // sizeHint: the characters the arguments will roughly take.
    explicit LKPageCall(QStringView function, qsizetype sizeHint = 0);

    // Arguments and their parts, in order; commas go in by themselves.
    LKPageCall& beginObject();
    LKPageCall& endObject();
    LKPageCall& beginArray();
    LKPageCall& endArray();
    LKPageCall& key(QStringView name);
    // A name of the program's own: letters and digits only, written without a look for escapes.
    LKPageCall& key(QLatin1StringView name);
    LKPageCall& string(QStringView text);
    LKPageCall& boolean(bool value);
    // A value that is not finite goes in as null, as JSON has no form for it.
    LKPageCall& number(double value);
    LKPageCall& integer(qint64 value);
    LKPageCall& json(const QJsonValue& value);

    // The whole script; andThen is more script run after the call.
    QString script(QStringView andThen = {}) &&;
    // A script calling function with the arguments' JSON text as its first argument, unparsed
    // (the page reads it when it needs it), then more, already written as script.
    QString textScript(QStringView function, QStringView more = {}) &&;

    static QString callText(QStringView function, const QJsonArray& args);
    // The arguments a script made here hands the page function (for checks).
    static QJsonArray argumentsOf(const QString& script);

private:
    void separate();
    void quote() { out_.append(QLatin1Char('"')); }
    void escaped(QStringView text);

    QString out_;
    qsizetype argsAt_ = 0; // where the arguments' text begins in out_
};
