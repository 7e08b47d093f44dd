/*
 * Turns a transfer's id into the facts to share, shows a popup of rows near that transfer's button
 * and carries out the chosen row. openShare, connected to the window's shareRequested, keeps the
 * id; a click posts the row number as a notification. shareTask, connected to
 * shareActionRequested, looks the kept id up again and passes the result to shareAction. The text
 * and link builders are static and hold no state, while programs and the clipboard are reached
 * through replaceable function members.
 */
#include "LKShareController.h"

#include "LKListView.h"
#include "LKMainWindowController.h"
#include "LKMainWindowModel.h"
#include "LKScreenPlacement.h"
#include "LKShareMenuItem.h"
#include "core/LKDefaultsKeys.h"
#include "platform/LKLog.h"
#include "core/LKURLUtil.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QGuiApplication>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {
QString tr2(const char* text) { return QCoreApplication::translate("LKShareController", text); }
} // namespace

LKShareController::LKShareController(LKMainWindowController& window, LKMainWindowModel* model, QObject* parent)
    : QObject(parent), window_(window), model_(model)
{
    // The result only tells whether the program started, not how it ended.
    startProgram = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    programExists = [](const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); };
    copyText = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    connect(&window_, &LKMainWindowController::shareRequested, this, &LKShareController::openShare);
    connect(&window_, &LKMainWindowController::shareActionRequested, this,
            [this](const QVariant& row) { shareTask(row.toInt()); });
}

LKShareController::~LKShareController()
{
    // The popup's parent is the window, so it would outlive this object if it were not deleted
    // here. If the window has already deleted it, the QPointer is null and the delete does
    // nothing.
    delete popup_.data();
}

QStringList LKShareController::rowTitles()
{
    // A row's position is used as its Service value, so this order must follow the enum.
    return {tr2("Twitter"), tr2("Email"), tr2("Copy Link")};
}

QString LKShareController::emailSubject()
{
    return tr2("Download with Larkspan");
}

QString LKShareController::shareText(int service, const Item& item)
{
    const QString verb = item.finished ? tr2("Downloaded") : tr2("Downloading");
    // A P2P link is left out of the post only; the e-mail text below keeps it.
    if (service == ServicePost)
        return tr2("%1 %2 via #Larkspan \n%3").arg(verb, item.name, item.isP2P ? QString() : item.uri);
    // The three-argument arg() replaces all places in one pass, so a name that itself holds "%3"
    // is not expanded again.
    return tr2("%1 %2 via Larkspan. \n%3").arg(verb, item.name, item.uri);
}

QUrl LKShareController::postPageUrl(const QString& text)
{
    // With no page set the answer is an empty URL, which openUrl ignores, so the row then does
    // nothing.
    const QString page = Defaults::standard().stringForKey(QLatin1String(LKDefaultsKey::SharePostPageURL));
    if (page.isEmpty())
        return QUrl();
    // every byte of the text outside the unreserved set is escaped, "+", "&" and "#" included
    const QString url = page + QStringLiteral("?source=webclient&text=") + LKURLUtil::urlEncode(text);
    // The text is already escaped, so the string is parsed as an encoded URL and not escaped
    // twice. StrictMode makes a malformed page setting an invalid URL instead of repairing it.
    return QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode);
}

QStringList LKShareController::emailArguments(const QString& text, const QString& attachment)
{
    // The subject and body go inside a mailto: link we encode ourselves: xdg-email's own encoding
    // of --subject/--body passes them through echo, which cuts a text at "\c" and eats other
    // backslashes. For the same reason a path holding a backslash is not attached.
    QStringList args{QStringLiteral("--utf8")};
    // An absolute path starts with "/", so a file whose name begins with "-" cannot be read as an
    // option.
    const QString path = attachment.isEmpty() ? QString() : QFileInfo(attachment).absoluteFilePath();
    if (!path.isEmpty() && !path.contains(QLatin1Char('\\')))
        args << QStringLiteral("--attach") << path;
    args << QString::fromLatin1(mailtoUrl(text).toEncoded());
    return args;
}

QUrl LKShareController::mailtoUrl(const QString& text)
{
    const QString url = QStringLiteral("mailto:?subject=") + LKURLUtil::urlEncode(emailSubject()) + QStringLiteral("&body=")
        + LKURLUtil::urlEncode(text + QLatin1Char('\n'));
    return QUrl::fromEncoded(url.toUtf8(), QUrl::StrictMode);
}

std::optional<std::pair<QString, QString>> LKShareController::splitRemoteId(const QString& uiid)
{
    if (!uiid.startsWith(QLatin1String(LKWebViewCommandReceiver::kRemotePrefix)))
        return std::nullopt;
    const qsizetype dash = uiid.lastIndexOf(QLatin1Char('-'));
    const qsizetype start = qsizetype(qstrlen(LKWebViewCommandReceiver::kRemotePrefix));
    // This also covers an id without any "-": lastIndexOf then gives -1, which is below start.
    if (dash < start)
        return std::nullopt;
    // For "rt:A-B-" and a digest, start is 3 and dash is 6, so the serial is "A-B". At most 32
    // characters follow, the length of an MD5 in hex.
    return std::make_pair(uiid.mid(start, dash - start), uiid.mid(dash + 1, 32));
}

// A remote id gives an item even when no record matches it, with whatever the link alone tells and
// no fullPath. A local id needs a live task.
std::optional<LKShareController::Item> LKShareController::itemFor(const QString& uiid) const
{
    Item item;
    if (const auto remote = splitRemoteId(uiid)) {
        item.uri = window_.getURL(uiid);
        for (const char* p : {"ed2k:", "magnet:", "/", "file:"})
            if (item.uri.startsWith(QLatin1String(p)))
                item.isP2P = true;
        if (model_) {
            for (const LKRemoteRecord& r : model_->remoteList()) {
                // The id holds the link's digest and not the link, so each record's URL is hashed
                // to compare. The serial must match as well, since two hosts can hold the same
                // link.
                const QString digest = QString::fromLatin1(QCryptographicHash::hash(r.URL.toUtf8(), QCryptographicHash::Md5).toHex());
                if (r.dhsn == remote->first && digest == remote->second) {
                    item.name = r.name;
                    item.finished = r.status == QLatin1String("finished");
                    if (item.uri.isEmpty())
                        item.uri = r.URL;
                    break;
                }
            }
        }
        // The last part of the link's path stands in for a missing name: "b.zip" for a path ending
        // in "/a/b.zip".
        if (item.name.isEmpty())
            item.name = QUrl(item.uri).fileName();
        return item;
    }
    const TaskPtr t = window_.obtainTask(uiid);
    if (!t || t->isDeleted())
        return std::nullopt;
    item.name = t->name();
    item.finished = t->status() == TaskStatusFinished;
    item.fullPath = t->fullPath();
    item.isP2P = t->isP2P();
    item.uri = t->uri();
    return item;
}

void LKShareController::openShare(const QString& uiid, int top)
{
    if (popup_ && popup_->isVisible())
        return;
    const std::optional<Item> item = itemFor(uiid);
    if (!item)
        return; // the record is gone: no popup
    // The click brings back only a row number, so the id has to be kept here for shareTask.
    shareTransferUIID_ = uiid;

    // The popup is built once and used again. table_ is its child, so it is valid just as long as
    // popup_ is, and the two are set together.
    if (!popup_) {
        popup_ = new QFrame(&window_, Qt::Popup);
        popup_->setObjectName(QStringLiteral("poShare"));
        popup_->setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(popup_);
        layout->setContentsMargins(0, 3, 0, 4);
        table_ = new QListWidget(popup_);
        table_->setObjectName(QStringLiteral("shareTable"));
        table_->setFrameShape(QFrame::NoFrame);
        table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table_->setStyleSheet(QStringLiteral("QListWidget::item { height: %1px; }"
                                             "QListWidget::item:selected, QListWidget::item:hover { background: transparent; }")
                                  .arg(kRowHeight));
        layout->addWidget(table_);
        connect(table_, &QListWidget::itemClicked, this, [this](QListWidgetItem* row) {
            const int n = table_->row(row);
            popup_->hide();
            NotificationCenter::defaultCenter().post(QLatin1String(kPerformShareAction), n);
        });
    }
    // The rows are made anew at each opening, so their titles use the translation in force at that
    // time.
    table_->clear();
    for (const QString& title : rowTitles()) {
        auto* row = new QListWidgetItem(table_);
        // The item has no display text, because the row widget draws the title; this role still
        // gives the title to screen readers.
        row->setData(Qt::AccessibleTextRole, title);
        row->setSizeHint(QSize(kPopupWidth, kRowHeight));
        table_->setItemWidget(row, new LKShareMenuItem(title)); // plain text rows
    }
    // Three rows of 22 plus 7 make 73; the 7 is the layout's top margin of 3 and bottom margin of
    // 4.
    popup_->setFixedSize(kPopupWidth, popupHeight());

    // below the item's share button (18 points wide, 46 from the page's right edge), centred on it
    LKListView* view = uiid.startsWith(QLatin1String(LKWebViewCommandReceiver::kRemotePrefix)) ? window_.cloudView()
                                                                                                : window_.webview();
    QWidget* anchor = view ? static_cast<QWidget*>(view) : &window_;
    // With an anchor 600 wide, x is 600 - 46 + 9 - 75 = 488, so the 150 wide popup is centred on
    // 563 and reaches past the right edge; keptOnWindow then moves it back in. top counts in the
    // anchor's coordinates.
    const QPoint wanted = anchor->mapToGlobal(QPoint(anchor->width() - 46 + 9 - kPopupWidth / 2, top + 56));
    popup_->move(LKScreenPlacement::keptOnWindow(QRect(wanted, popup_->size()), anchor));
    popup_->show();
}

void LKShareController::shareTask(int service)
{
    // Looked up again because the transfer may have finished or gone since the popup opened; if it
    // is gone, nothing is shared.
    const std::optional<Item> item = itemFor(shareTransferUIID_);
    if (item)
        shareAction(service, *item);
}

void LKShareController::shareAction(int service, const Item& item)
{
    const QString text = shareText(service, item);
    switch (service) {
    case ServicePost:
        openUrl(postPageUrl(text));
        break;
    case ServiceEmail: {
        // isFile() is false for a folder or a missing file, so those are sent as text only.
        const QString attachment = item.finished && !item.fullPath.isEmpty() && QFileInfo(item.fullPath).isFile()
            ? item.fullPath : QString();
        if (programExists(QStringLiteral("xdg-email")))
            startProgram(QStringLiteral("xdg-email"), emailArguments(text, attachment));
        else
            openUrl(mailtoUrl(text)); // a mailto: link cannot carry the file
        break;
    }
    case ServiceCopyLink:
        copyText(item.uri);
        break;
    default:
        break;
    }
}

void LKShareController::openUrl(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty())
        return;
    // toEncoded() gives pure ASCII, so fromLatin1 loses nothing. The URL is one argument in the
    // list, and a failed start is only logged.
    if (!startProgram(QStringLiteral("xdg-open"), {QString::fromLatin1(url.toEncoded())}))
        consoleLog(QStringLiteral("share: could not start xdg-open"));
}
