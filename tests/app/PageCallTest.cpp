// Page calls written in one pass: what the page function receives must be exactly what the
// arguments gave when they were encoded twice through QJsonDocument, for any text from outside.
#include "WindowFixture.h"

#include "LKListItemBuilder.h"
#include "LKPageCall.h"

namespace {

// The encoding the one-pass writer replaced: the arguments as JSON text, that text again as JSON.
QString twiceEncoded(const QString& function, const QJsonArray& args)
{
    const QString json = QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
    const QByteArray literal = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
    return function + QStringLiteral(".apply(null,JSON.parse(") + QString::fromUtf8(literal.mid(1, literal.size() - 2))
        + QStringLiteral("))");
}

QString units(std::initializer_list<char16_t> codeUnits)
{
    QString s;
    for (char16_t c : codeUnits)
        s.append(QChar(c));
    return s;
}

// Names as they may come from a link, a server or a peer.
QList<QPair<const char*, QString>> awkwardNames()
{
    return {
        {"empty", QString()},
        {"quotes", QStringLiteral("say \"hi\" 'there' `now` ${x}")},
        {"backslashes", QStringLiteral("a\\b\\\\c\\\"d\\")},
        {"ends the literal", QStringLiteral("\"));alert(1);//")},
        {"script end", QStringLiteral("</script><script>alert(1)</script><!--")},
        {"control characters", units({u'a', 0, 1, u'\b', u'\t', u'\n', 0x0b, u'\f', u'\r', 0x1b, 0x1f, 0x7f, u'z'})},
        {"line and paragraph separators", units({u'x', 0x2028, u'y', 0x2029, u'z', 0x85})},
        {"lone surrogates", units({0xd800, u'a', 0xdc00, 0xdbff, 0xdbff, 0xdfff, 0xd83d})},
        {"pairs and other planes", units({0xd83d, 0xde00, u'-', 0xdbff, 0xdfff, 0xfeff, 0xfffe, 0xffff, 0x202e})},
        {"accents", QStringLiteral("café naïve Ærø 日本語")},
    };
}

} // namespace

// Every kind of value reads back as given: the form the window's checks rely on.
TEST(PageCall, ArgumentsReadBackAsGiven)
{
    for (const auto& [what, name] : awkwardNames()) {
        SCOPED_TRACE(what);
        const QJsonArray args{name, QJsonObject{{name.isEmpty() ? QStringLiteral("k") : name, QJsonArray{name, true, QJsonValue()}}},
                              false, 25.0, -0.0, 33.33333206176758, -1e21, qint64(1) << 60, QJsonArray{}, QJsonObject{}};
        EXPECT_EQ(LKPageCall::argumentsOf(LKPageCall::callText(u"f", args)), args);
    }
}

// The real page, for each awkward name: a call written in one pass hands the function what the
// twice-encoded call did, through plain values, objects, and a transfer's item from the builder.
TEST_F(WindowTest, PageCallsGiveThePageWhatTheTwiceEncodedCallsGave)
{
    openWindow();
    js(QStringLiteral("window.__seen=function(){return JSON.stringify(Array.prototype.slice.call(arguments));};"
                      "window.__nameOf=function(items){return JSON.stringify(items[0].name);};"));
    for (const auto& [what, name] : awkwardNames()) {
        SCOPED_TRACE(what);
        const QJsonArray args{name, QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("n"), 0.1}},
                              QJsonArray{name, name + name}, -0.0, 61.8};
        const QString before = js(twiceEncoded(QStringLiteral("__seen"), args)).toString();
        ASSERT_FALSE(before.isEmpty());
        EXPECT_EQ(js(LKPageCall::callText(u"__seen", args)).toString(), before);

        const TaskPtr t = Task::initWithURL(QStringLiteral("http://127.0.0.1/file.bin"), nullptr);
        t->setName(name);
        LKPageCall items(u"__nameOf");
        items.beginArray();
        LKListItemBuilder(PanelAll, QString(), 300).localItem(items, t, true, true);
        items.endArray();
        // the name as the record keeps it (without control and format characters)
        EXPECT_EQ(js(std::move(items).script()).toString(),
                  js(twiceEncoded(QStringLiteral("__seen"), QJsonArray{t->name()})).toString().mid(1).chopped(1));
    }
}
