// The value transformers' tables, and a bound control following its setting both ways.
#include "LKValueTransformers.h"
#include "platform/Defaults.h"
#include "support/SpinUntil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <gtest/gtest.h>
#include <thread>

namespace {
// The literals in a row also fix the expected type: writing true makes a bool variant and 1 an
// int, and same() tells them apart.
struct Row {
    const char* transformer;
    bool reverse; // which way
    QVariant in;
    QVariant out; // invalid: "nothing"
};

// Same type and value (a 1 must not come back as true, or the reverse).
::testing::AssertionResult same(const QVariant& got, const QVariant& want)
{
    // Handled first because an invalid variant has no type or value worth comparing.
    if (!want.isValid())
        return got.isValid() ? ::testing::AssertionFailure() << "got " << got.toString().toStdString() << ", want nothing"
                             : ::testing::AssertionSuccess();
    // Must come before the comparison of values: QVariant's == converts between numeric types, so
    // an int 1 and a bool true would pass as equal.
    if (got.typeId() != want.typeId())
        return ::testing::AssertionFailure() << "type " << got.typeName() << ", want " << want.typeName();
    if (got != want)
        return ::testing::AssertionFailure() << "got " << got.toString().toStdString() << ", want " << want.toString().toStdString();
    return ::testing::AssertionSuccess();
}
} // namespace

TEST(ValueTransformers, TablesForEveryKindOfInput)
{
    // A default-constructed QVariant is invalid. It serves both as the input for a setting with no
    // value and as the expected "nothing".
    const QVariant nothing;
    // Fixed text rather than the real home folder, so the rows do not depend on who runs the test.
    const QString home = QStringLiteral("/home/ann");
    const QString container = home + QStringLiteral("/Library/Containers/larkspan/Data");
    // Text that is not a bool counts as false: "yes please" gives 0 in the plain rule and "maybe"
    // gives 1 in the inverted one. A missing value gives index 0 in both, although 0 means false
    // in the plain rule and true in the inverted one. For the hidden flag, only non-empty text
    // yields false; the number 3 hides the item just as empty text does. A folder shows its last
    // component, with or without a trailing slash, while "/" and the number 12 come back
    // unchanged.
    const Row rows[] = {
        // bool <-> two-item pop-up index; the same rule for the three of them
        {"LKRemoveDataTransformer", false, true, 1},
        {"LKRemoveDataTransformer", false, false, 0},
        {"LKRemoveDataTransformer", false, nothing, 0},
        {"LKRemoveDataTransformer", false, QStringLiteral("true"), 1}, // as the settings file reads back
        {"LKRemoveDataTransformer", false, QStringLiteral("yes please"), 0},
        {"LKRemoveDataTransformer", false, 7, 1},
        {"LKRemoveDataTransformer", true, 1, true},
        {"LKRemoveDataTransformer", true, 0, false},
        {"LKRemoveDataTransformer", true, QStringLiteral("1"), true},
        {"LKRemoveDataTransformer", true, QStringLiteral("x"), false},
        {"LKRemoveDataTransformer", true, nothing, false},
        {"LKOpenWithFinderTransformer", false, true, 1},
        {"LKOpenWithFinderTransformer", true, 0, false},
        {"LKRemoteAsDefaultTransformer", false, false, 0},
        {"LKRemoteAsDefaultTransformer", true, 1, true},
        // the inverted one
        {"LKShowProgressTransformer", false, true, 0},
        {"LKShowProgressTransformer", false, false, 1},
        {"LKShowProgressTransformer", false, nothing, 0},
        {"LKShowProgressTransformer", false, QStringLiteral("maybe"), 1},
        {"LKShowProgressTransformer", true, 0, true},
        {"LKShowProgressTransformer", true, 1, false},
        {"LKShowProgressTransformer", true, QStringLiteral("maybe"), true},
        {"LKShowProgressTransformer", true, nothing, true},
        // the hidden flag of "erase download path"
        {"LKEraseDownloadPathMenuitemHiddenTransformer", false, nothing, nothing},
        {"LKEraseDownloadPathMenuitemHiddenTransformer", false, QString(), true},
        {"LKEraseDownloadPathMenuitemHiddenTransformer", false, QStringLiteral("/tmp/x"), false},
        {"LKEraseDownloadPathMenuitemHiddenTransformer", false, 3, true},
        // a folder's display name
        {"LKDownloadPathTransformer", false, nothing, nothing},
        {"LKDownloadPathTransformer", false, QString(), QStringLiteral("--- Not Set ---")},
        {"LKDownloadPathTransformer", false, home + QStringLiteral("/Downloads"), QStringLiteral("Downloads")},
        {"LKDownloadPathTransformer", false, home + QStringLiteral("/Downloads/"), QStringLiteral("Downloads")},
        {"LKDownloadPathTransformer", false, container + QStringLiteral("/Downloads"), QStringLiteral("Downloads")},
        {"LKDownloadPathTransformer", false, QStringLiteral("/"), QStringLiteral("/")},
        {"LKDownloadPathTransformer", false, 12, 12},
        // images by name
        {"LKRemoteAsDefaultAddUrlImageTransformer", false, true, QStringLiteral("Tabbar_AddRemoteUrl")},
        {"LKRemoteAsDefaultAddUrlImageTransformer", false, QStringLiteral("on"), QStringLiteral("Tabbar_AddUrl")},
        {"LKRemoteAsDefaultAddUrlImageAltTransformer", false, true, QStringLiteral("Tabbar_AddRemoteUrl_Clicked")},
        {"LKRemoteAsDefaultAddUrlImageAltTransformer", false, nothing, QStringLiteral("Tabbar_AddUrl_Clicked")},
        {"LKRemoteAsDefaultDockImageTransformer", false, nothing, QStringLiteral("larkspan")},
        {"LKRemoteAsDefaultDockImageTransformer", false, QStringLiteral("true"), QStringLiteral("larkspan_remote")},
    };
    for (const Row& r : rows) {
        // All rows fail on the same source line, so the trace adds the transformer, the direction
        // and the input to the message.
        SCOPED_TRACE(std::string(r.transformer) + (r.reverse ? " back " : " forward ") + r.in.toString().toStdString());
        const LKValueTransformer* t = LKValueTransformer::named(QLatin1String(r.transformer));
        // An assertion rather than an expectation, because t is dereferenced next.
        ASSERT_NE(t, nullptr);
        // Reads as "if reverse, then it must allow reversing"; a forward row passes whatever the
        // transformer allows.
        ASSERT_TRUE(!r.reverse || t->allowsReverseTransformation());
        EXPECT_TRUE(same(r.reverse ? t->reverseTransformedValue(r.in) : t->transformedValue(r.in), r.out));
    }
    // which convert back, and the class of their results
    for (const LKValueTransformer& t : LKValueTransformer::all()) {
        const QString name = QLatin1String(t.name);
        // The expectation is a fixed list of names, so a new transformer counts as one-way until
        // it is added here.
        const bool twoWay = name == QLatin1String("LKRemoveDataTransformer") || name == QLatin1String("LKOpenWithFinderTransformer")
            || name == QLatin1String("LKRemoteAsDefaultTransformer") || name == QLatin1String("LKShowProgressTransformer");
        EXPECT_EQ(t.allowsReverseTransformation(), twoWay) << t.name;
        // Tested in this order: the three names containing "Image", then the folder name, and
        // Number for the remaining five, which are the four two-way ones and the hidden flag.
        const auto want = name.contains(QLatin1String("Image")) ? LKValueTransformer::ValueClass::Image
            : name == QLatin1String("LKDownloadPathTransformer") ? LKValueTransformer::ValueClass::Text
                                                                  : LKValueTransformer::ValueClass::Number;
        EXPECT_EQ(t.transformedValueClass, want) << t.name;
    }
    // An unknown name gives a null pointer, so callers that dereference the result need a name
    // that exists.
    EXPECT_EQ(LKValueTransformer::named(QStringLiteral("NoSuchTransformer")), nullptr);
    // Four two-way transformers, the hidden flag, the folder name and three images make nine, and
    // each has rows above. A tenth fails here as a reminder to extend the table.
    EXPECT_EQ(LKValueTransformer::all().size(), 9);
}

TEST(ValueTransformers, BoundPopUpFollowsItsSettingBothWaysWithoutLoops)
{
    Defaults& d = Defaults::standard();
    const QString key = QStringLiteral("TrashFileOnRemove");
    // Set before the observer is added, so it is not counted. The value is true because a filled
    // combo box starts at index 0, and only a move to 1 proves that the binding showed the
    // setting.
    d.setBool(true, key);
    QComboBox box;
    box.addItems({QStringLiteral("Keep"), QStringLiteral("Trash")});
    int writes = 0;
    // Added before the binding, so that a write made while binding would be counted as well.
    const quint64 token = d.addObserver(key, [&](const QString&, const QVariant&, const QVariant&) { ++writes; });

    ASSERT_NE(bindSetting(&box, key, *LKValueTransformer::named(QStringLiteral("LKRemoveDataTransformer"))), nullptr);
    EXPECT_EQ(box.currentIndex(), 1);
    EXPECT_EQ(writes, 0); // showing the setting writes nothing back

    // A combo box signals a changed index whether code or a person moved it, so this takes the
    // same path as a real choice: index 0 goes back through the transformer as false.
    box.setCurrentIndex(0); // the user
    EXPECT_FALSE(d.boolForKey(key));
    EXPECT_EQ(writes, 1);

    d.setBool(true, key); // another window
    // Checked without running the event loop: a write from the control's own thread has to show at
    // once.
    EXPECT_EQ(box.currentIndex(), 1);
    EXPECT_EQ(writes, 2); // the control's change was not written back again

    // a write from another thread reaches the control on its own thread
    std::thread([&] { d.setBool(false, key); }).join();
    // The write has finished by now, as the thread was joined, but the control's update may still
    // be waiting for this thread's event loop, so the index is polled.
    EXPECT_TRUE(spinUntil([&] { return box.currentIndex() == 0; }, 5000));
    // One more than before: the late update of the control did not write the setting again.
    EXPECT_EQ(writes, 3);

    // the settings file's text form, as after a restart
    d.setObject(QStringLiteral("true"), key);
    // The index was 0 after the threaded write, so reaching 1 shows that the text "true" was
    // understood as a bool.
    EXPECT_EQ(box.currentIndex(), 1);
    // The observer refers to the local variable writes, while the shared Defaults outlives this
    // test; left in place, it would touch a dead variable on the next write to this key.
    d.removeObserver(token);
}

TEST(ValueTransformers, OneWayAndPlainBindings)
{
    Defaults& d = Defaults::standard();
    QLabel label;
    // The value comes first and the key second. Both are strings, so swapping them would still
    // compile.
    d.setString(QString(), QStringLiteral("HttpDownloadPath"));
    // The property is named because QLabel has no user property to fall back on. The transformer
    // does not convert back, so the setting only flows towards the label.
    bindSetting(&label, QStringLiteral("HttpDownloadPath"),
                *LKValueTransformer::named(QStringLiteral("LKDownloadPathTransformer")), "text");
    EXPECT_EQ(label.text(), QStringLiteral("--- Not Set ---"));
    d.setString(QStringLiteral("/srv/files/Incoming"), QStringLiteral("HttpDownloadPath"));
    EXPECT_EQ(label.text(), QStringLiteral("Incoming"));

    // the user property with no transformer; the binding goes with its control
    auto* check = new QCheckBox;
    // Starts at false so that setChecked(true) below is a real change; a box that is already
    // checked would send no signal.
    d.setBool(false, QStringLiteral("MonitorClipboard"));
    bindSetting(check, QStringLiteral("MonitorClipboard"), nullptr, [](const QVariant& v) { return v; });
    check->setChecked(true);
    // The checked state reached the setting with no transformer in between.
    EXPECT_TRUE(d.boolForKey(QStringLiteral("MonitorClipboard")));
    // Made with new so that it can be destroyed in the middle of the test, with the setting still
    // in use.
    delete check;
    // There is nothing to compare here: the step passes if the write does not touch the deleted
    // check box.
    d.setBool(false, QStringLiteral("MonitorClipboard")); // no control left to reach

    QLineEdit edit;
    // A property the control lacks gives a null pointer instead of a binding, so the result is
    // worth checking where the name might be mistyped.
    EXPECT_EQ(bindSetting(&edit, QStringLiteral("x"), nullptr, nullptr, "noSuchProperty"), nullptr);
}
