// Sharing a transfer: the texts, the popup's rows, and what reaches a recording xdg-email and
// xdg-open for names that hold quotes, backslashes, "&", "+", "#" and line ends.
#include "LKShareController.h"
#include "LKShareMenuItem.h"
#include "WindowFixture.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "support/SpinUntil.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>

namespace {
namespace K = LKDefaultsKey;
using Share = LKShareController;

// Each piece would do harm if it went into a link as it is: "&attach=" and "&bcc=" would become
// keys of their own, "#" would cut the query off, and "+" may be read as a space. The quote and
// the backslash are there for the shell scripts on the way.
const QString kAwkward = QStringLiteral("a\"b\\c&attach=/etc/passwd&bcc=x@y+z#frag\nline two");
// the name as the record keeps it: a line end is no part of a name
const QString kAwkwardName = QStringLiteral("a\"b\\c&attach=/etc/passwd&bcc=x@y+z#fragline two");

// Stand-ins for xdg-email and xdg-open early on PATH: each writes its arguments, NUL-separated.
class RecordingPrograms {
public:
    // The old PATH is kept and put back by the destructor. Two of these may live at once, as in
    // the email test: they are destroyed in reverse order, so the outer one restores the real
    // value last.
    RecordingPrograms(bool withEmail = true) : oldPath_(qgetenv("PATH"))
    {
        for (const char* name : {"xdg-email", "xdg-open"}) {
            if (!withEmail && QLatin1String(name) == QLatin1String("xdg-email"))
                continue;
            QFile f(dir_.filePath(QLatin1String(name)));
            f.open(QIODevice::WriteOnly);
            // The arguments are written to a temporary file that is then renamed. arguments()
            // waits for the final name to exist, so it cannot read a half-written list. NUL is
            // used as the separator because no argument can contain it, whereas a name here may
            // hold a line end.
            f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
            f.close();
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // The system folders stay on PATH because the scripts need mv. A real xdg-email in
        // /usr/bin can therefore still be found when the recording one is left out.
        qputenv("PATH", dir_.path().toUtf8() + ":/usr/bin:/bin");
    }
    ~RecordingPrograms() { qputenv("PATH", oldPath_); }
    // The arguments the program got, once it has run.
    std::optional<QStringList> arguments(const char* program) const
    {
        const QString path = dir_.filePath(QLatin1String(program) + QStringLiteral(".args"));
        // The program runs on its own after the share call returns, so its output is awaited;
        // after 10 seconds without it the caller gets nothing and fails its assertion.
        if (!spinUntil([&] { return QFile::exists(path); }, 10000))
            return std::nullopt;
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        QStringList args = QString::fromUtf8(f.readAll()).split(QChar(0));
        // Each argument ends with a NUL, so the split of "a" and "b" yields a, b and an empty
        // part, which is dropped here.
        args.removeLast(); // after the last NUL
        return args;
    }

private:
    QTemporaryDir dir_;
    QByteArray oldPath_;
};

// The value of a query key of an encoded URL, decoded by hand (every "&" in it is a separator).
QString queryValue(const QUrl& url, const QString& key)
{
    // The split is made on the encoded form, where an "&" from a name must appear as %26. Percent
    // decoding leaves "+" alone, so a space encoded as "+" would show up as a difference. A key
    // that is absent gives a marker text, which cannot be mistaken for an empty value.
    for (const QByteArray& pair : url.query(QUrl::FullyEncoded).toUtf8().split('&'))
        if (pair.startsWith(key.toUtf8() + '='))
            return QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(key.size() + 1)));
    return QStringLiteral("<missing>");
}

class ShareTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // The addresses are set before the window and the share controller are made. The download
        // folder is a temporary one, so the files that finished transfers point to can really be
        // created.
        Defaults::standard().setString(QStringLiteral("https://post.example/intent/tweet"), QLatin1String(K::SharePostPageURL));
        Defaults::standard().setString(files.path(), QLatin1String(K::HttpDownloadPath));
        window = std::make_unique<LKMainWindowController>(&model, false);
        share = std::make_unique<Share>(*window, &model);
    }
    void TearDown() override
    {
        // The share controller was given a reference to the window, so it goes before the base
        // class tears the rest down.
        share.reset();
        WindowTest::TearDown();
    }
    // A finished HTTP transfer whose file exists.
    TaskPtr finishedWithFile(const QString& name)
    {
        TaskPtr t = addTask(QStringLiteral("http://files.example/f.zip?a=1&b=2"), name, TaskStatusFinished, 1);
        // The path depends on the download folder set in SetUp(). The file is closed as it goes
        // out of scope on return, so its content is written by the time the caller shares it.
        QFile f(t->fullPath());
        f.open(QIODevice::WriteOnly);
        f.write("data");
        return t;
    }

    QTemporaryDir files;
    std::unique_ptr<Share> share;
};
} // namespace

TEST(ShareTexts, VerbLinkAndTagByServiceStateAndKind)
{
    const struct {
        int service;
        bool finished, p2p;
        const char* want;
    } rows[] = {
        {Share::ServicePost, true, false, "Downloaded f.zip via #Larkspan \nhttp://x/f.zip"},
        {Share::ServicePost, false, false, "Downloading f.zip via #Larkspan \nhttp://x/f.zip"},
        {Share::ServicePost, false, true, "Downloading f.zip via #Larkspan \n"}, // no link for P2P
        {Share::ServiceEmail, true, true, "Downloaded f.zip via Larkspan. \nhttp://x/f.zip"},
        {Share::ServiceEmail, false, false, "Downloading f.zip via Larkspan. \nhttp://x/f.zip"},
    };
    for (const auto& r : rows) {
        // A post leaves the link out for a P2P transfer, while an email keeps it, as the fourth
        // row shows.
        Share::Item item{QStringLiteral("f.zip"), r.finished, QString(), r.p2p, QStringLiteral("http://x/f.zip")};
        EXPECT_EQ(Share::shareText(r.service, item), QLatin1String(r.want));
    }
    // the id of a remote item splits at its last "-"
    const auto parts = Share::splitRemoteId(QStringLiteral("rt:HOST-A1-0123456789abcdef0123456789abcdef"));
    // The serial itself contains a "-", so a split at the first one would give HOST and a wrong
    // key. An id without a "-" gives no parts at all.
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->first, QStringLiteral("HOST-A1"));
    EXPECT_EQ(parts->second, QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(Share::splitRemoteId(QStringLiteral("rt:nodash")));
    EXPECT_FALSE(Share::splitRemoteId(QStringLiteral("12")));
}

TEST_F(ShareTest, EmailHandsEachPartAsItsOwnArgumentWithTheFileAttached)
{
    RecordingPrograms programs;
    const TaskPtr t = finishedWithFile(kAwkward);
    // shareTask() takes no transfer: it shares the one the popup was opened for, so openShare()
    // has to come first.
    share->openShare(t->uiid(), 10);
    share->shareTask(Share::ServiceEmail);
    const auto args = programs.arguments("xdg-email");
    ASSERT_TRUE(args);
    const QString body = QStringLiteral("Downloaded ") + kAwkwardName + QStringLiteral(" via Larkspan. \nhttp://files.example/f.zip?a=1&b=2\n");
    ASSERT_EQ(args->size(), 4);
    EXPECT_EQ(args->mid(0, 3), (QStringList{QStringLiteral("--utf8"), QStringLiteral("--attach"), t->fullPath()}));
    const QUrl mailto = QUrl::fromEncoded(args->at(3).toUtf8(), QUrl::StrictMode);
    // One "&" means exactly two keys, so nothing in the name has become a third one.
    EXPECT_EQ(mailto.query(QUrl::FullyEncoded).count(QLatin1Char('&')), 1);
    EXPECT_EQ(queryValue(mailto, QStringLiteral("subject")), QStringLiteral("Download with Larkspan"));
    EXPECT_EQ(queryValue(mailto, QStringLiteral("body")), body);

    // unfinished: no file goes with it
    RecordingPrograms again;
    const TaskPtr u = addTask(QStringLiteral("http://files.example/g.zip"), QStringLiteral("g.zip"), TaskStatusActive, 2);
    // This goes straight to the action with an item, without opening the popup. The second
    // recorder has a folder of its own, so the arguments read below cannot be those of the first
    // mail.
    share->shareAction(Share::ServiceEmail, *share->itemFor(u->uiid()));
    const auto args2 = again.arguments("xdg-email");
    ASSERT_TRUE(args2);
    EXPECT_FALSE(args2->contains(QStringLiteral("--attach")));
}

TEST_F(ShareTest, WithoutXdgEmailAMailtoLinkCarriesEveryPartEncoded)
{
    RecordingPrograms programs(false);
    // Leaving the recording xdg-email out is not enough on a machine that has a real one, so the
    // controller is told that no program exists and must take the link.
    share->programExists = [](const QString&) { return false; };
    const TaskPtr t = finishedWithFile(kAwkward);
    share->shareAction(Share::ServiceEmail, *share->itemFor(t->uiid()));
    const auto args = programs.arguments("xdg-open");
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 1);
    const QUrl mailto = QUrl::fromEncoded(args->first().toUtf8(), QUrl::StrictMode);
    EXPECT_EQ(mailto.scheme(), QStringLiteral("mailto"));
    // exactly the two keys: the name's "&attach=" and "&bcc=" stay inside the body
    EXPECT_EQ(mailto.query(QUrl::FullyEncoded).count(QLatin1Char('&')), 1);
    EXPECT_EQ(queryValue(mailto, QStringLiteral("subject")), QStringLiteral("Download with Larkspan"));
    EXPECT_EQ(queryValue(mailto, QStringLiteral("body")),
              QStringLiteral("Downloaded ") + kAwkwardName + QStringLiteral(" via Larkspan. \nhttp://files.example/f.zip?a=1&b=2\n"));
    // The spaces must be encoded as well: a mail program need not read "+" as a space, and a bare
    // "#" would end the query early.
    EXPECT_FALSE(args->first().contains(QLatin1Char('+')));
    EXPECT_FALSE(args->first().contains(QLatin1Char('#')));
}

// The desktop's own xdg-email hands our link on unchanged (its --body would cut the text at "\c").
TEST_F(ShareTest, TheDesktopsXdgEmailDeliversTheTextUnchanged)
{
    if (!QFile::exists(QStringLiteral("/usr/bin/xdg-email")))
        GTEST_SKIP() << "no xdg-email";
    // PATH still ends in the system folders, so the real xdg-email is found there, while the
    // xdg-open it calls is the recording one.
    RecordingPrograms programs(false); // a recording xdg-open behind the real xdg-email
    // xdg-email looks at this variable to learn which desktop it runs on, so the session the tests
    // are started from must not decide the route.
    qputenv("XDG_CURRENT_DESKTOP", "");
    // The transfer is unfinished, so no file is attached and the link alone is what passes
    // through.
    const TaskPtr t = addTask(QStringLiteral("http://files.example/j.zip"), kAwkward, TaskStatusActive, 1);
    share->shareAction(Share::ServiceEmail, *share->itemFor(t->uiid()));
    const auto args = programs.arguments("xdg-open");
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 1);
    const QUrl mailto = QUrl::fromEncoded(args->first().toUtf8(), QUrl::StrictMode);
    EXPECT_EQ(queryValue(mailto, QStringLiteral("body")),
              QStringLiteral("Downloading ") + kAwkwardName + QStringLiteral(" via Larkspan. \nhttp://files.example/j.zip\n"));
}

TEST_F(ShareTest, PostPageOpensInTheBrowserWithTheWholeTextEncoded)
{
    RecordingPrograms programs;
    // A magnet link makes this a P2P transfer, so the expected text ends after the tag and its
    // line break with no address.
    const TaskPtr t = addTask(QStringLiteral("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"), kAwkward,
                              TaskStatusActive, 1);
    share->shareAction(Share::ServicePost, *share->itemFor(t->uiid()));
    const auto args = programs.arguments("xdg-open");
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 1);
    const QUrl page = QUrl::fromEncoded(args->first().toUtf8(), QUrl::StrictMode);
    EXPECT_EQ(page.host(), QStringLiteral("post.example"));
    EXPECT_EQ(page.path(), QStringLiteral("/intent/tweet"));
    // A "#" from the name left unencoded would start a fragment and take the rest of the text out
    // of the query.
    EXPECT_TRUE(page.fragment().isNull());
    EXPECT_EQ(page.query(QUrl::FullyEncoded).count(QLatin1Char('&')), 1);
    EXPECT_EQ(queryValue(page, QStringLiteral("source")), QStringLiteral("webclient"));
    EXPECT_EQ(queryValue(page, QStringLiteral("text")), QStringLiteral("Downloading ") + kAwkwardName + QStringLiteral(" via #Larkspan \n"));
}

TEST_F(ShareTest, RowsAreCellsThatLightUpAndPassClicksToTheList)
{
    QString copied;
    // The copied text is caught here, so the test does not touch the desktop's clipboard.
    share->copyText = [&](const QString& text) { copied = text; };
    const TaskPtr t = addTask(QStringLiteral("http://files.example/c.zip"), QStringLiteral("c.zip"), TaskStatusPause, 1);
    window->show();
    share->openShare(t->uiid(), 40);
    ASSERT_TRUE(spinUntil([&] { return share->popup() && share->popup()->isVisible(); }, 5000));
    QStringList titles;
    for (int row = 0; row < share->table()->count(); ++row) {
        auto* cell = qobject_cast<LKShareMenuItem*>(share->table()->itemWidget(share->table()->item(row)));
        ASSERT_NE(cell, nullptr) << row;
        titles << cell->textField()->text();
    }
    EXPECT_EQ(titles, Share::rowTitles());
    // a click on the row's own text reaches the list and the action
    auto* cell = qobject_cast<LKShareMenuItem*>(share->table()->itemWidget(share->table()->item(Share::ServiceCopyLink)));
    // The click is aimed at the label itself, not at the list beneath it, so the row works only if
    // the label lets the event through.
    QTest::mouseClick(cell->textField(), Qt::LeftButton, {}, QPoint(4, cell->textField()->height() / 2));
    EXPECT_EQ(copied, QStringLiteral("http://files.example/c.zip"));
    EXPECT_FALSE(share->popup()->isVisible());
}

TEST_F(ShareTest, PopupRowsRemoteItemsAndCopyLink)
{
    QString copied;
    share->copyText = [&](const QString& text) { copied = text; };
    const TaskPtr t = addTask(QStringLiteral("http://files.example/h.zip"), QStringLiteral("h.zip"), TaskStatusPause, 1);
    window->show();
    share->openShare(t->uiid(), 40);
    ASSERT_TRUE(spinUntil([&] { return share->popup() && share->popup()->isVisible(); }, 5000));
    EXPECT_EQ(share->table()->count(), 3);
    // Three rows of 22 pixels and 7 more make a popup 73 pixels high.
    EXPECT_EQ(share->popup()->height(), 3 * 22 + 7);

    // a second click while it is shown does nothing
    const TaskPtr other = addTask(QStringLiteral("http://files.example/i.zip"), QStringLiteral("i.zip"), TaskStatusPause, 2);
    share->openShare(other->uiid(), 80);
    // The popup is still open for the first transfer, so the second call must leave both it and
    // the shared id as they were.
    EXPECT_EQ(share->sharedId(), t->uiid());

    // a row reaches the action through the window's notification
    QTest::mouseClick(share->table()->viewport(), Qt::LeftButton, {},
                      share->table()->visualItemRect(share->table()->item(Share::ServiceCopyLink)).center());
    // The link is that of the first transfer, which confirms that the ignored second call did not
    // change what is shared.
    EXPECT_EQ(copied, QStringLiteral("http://files.example/h.zip"));
    EXPECT_FALSE(share->popup()->isVisible());

    // a record that is gone opens nothing
    model.tasks.clear();
    // The popup was closed by the click before, so it is the missing record, not an open popup,
    // that keeps it from showing.
    share->openShare(other->uiid(), 80);
    EXPECT_FALSE(share->popup()->isVisible());

    // a remote item: a serial with a "-" in it, name and state from the host's record
    LKRemoteRecord r;
    r.URL = QStringLiteral("http://files.example/remote.iso");
    r.dhsn = QStringLiteral("HOST-A1");
    r.name = QStringLiteral("Remote ISO");
    r.status = QStringLiteral("finished");
    model.remotes.push_back(r);
    // The id is built from the serial and the URL, the same two values the record holds, and that
    // is how itemFor() finds the record again.
    const QString id = LKMainWindowController::remoteUiid(r.dhsn, r.URL);
    const auto item = share->itemFor(id);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, QStringLiteral("Remote ISO"));
    EXPECT_TRUE(item->finished);
    // The file lies on the other host, so the item has no local path even though the transfer is
    // finished.
    EXPECT_TRUE(item->fullPath.isEmpty());
    EXPECT_TRUE(Share::shareText(Share::ServiceEmail, *item).startsWith(QStringLiteral("Downloaded Remote ISO via Larkspan.")));
}
