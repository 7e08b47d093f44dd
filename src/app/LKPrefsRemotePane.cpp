// The Remote pane: links this computer to the cloud account of remote download and unlinks it, and
// holds this computer's remote choices (accepting remote downloads, remote by default, staying
// awake for them).
#include "LKPrefsWindowController.h"
#include "LKValueTransformers.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "controller/LKCentralController.h"
#include "controller/LKControllerRemote.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "remote/LKDropboxSignIn.h"
#include "remote/LKRemoteFiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace K = LKDefaultsKey;

namespace {
Defaults& defaults() { return Defaults::standard(); }
} // namespace

// Both groups are built once, and updateRemoteViews() later shows one and hides the other, so
// switching between linked and unlinked never rebuilds widgets. Nothing is linked here: the
// buttons only hand over to the methods below.
QWidget* LKPrefsWindowController::buildRemotePane()
{
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);

    welcomeGroup_ = new QWidget(pane);
    auto* welcome = new QVBoxLayout(welcomeGroup_);
    welcome->setContentsMargins(0, 0, 0, 0);
    auto* invite = new QLabel(tr("Link your Dropbox account, or a folder your computers share (kept in step by a "
                                 "synchronising tool, or a network share), to download on your other computers, and to "
                                 "let them download for this one."),
                              welcomeGroup_);
    invite->setWordWrap(true);
    invite->setMinimumWidth(420);
    linkButton_ = new QPushButton(tr("Dropbox"), welcomeGroup_);
    linkButton_->setObjectName(QStringLiteral("dropboxButton"));
    linkButton_->setEnabled(cloudUsable());
    connect(linkButton_, &QPushButton::clicked, this, [this] { linkRemoteDownload(); });
    folderButton_ = new QPushButton(tr("&Shared Folder..."), welcomeGroup_);
    folderButton_->setObjectName(QStringLiteral("sharedFolderButton"));
    connect(folderButton_, &QPushButton::clicked, this, [this] { linkSharedFolder(); });
    welcome->addWidget(invite);
    auto* choices = new QHBoxLayout;
    choices->addWidget(linkButton_);
    choices->addWidget(folderButton_);
    choices->addStretch(1);
    welcome->addLayout(choices);
    // The reason is shown only when a cloud port exists and names one. With no port at all the
    // button is still disabled, through cloudUsable(), but no note appears.
    if (s_.cloud && !s_.cloud->unavailableReason().isEmpty()) {
        auto* why = new QLabel(s_.cloud->unavailableReason(), welcomeGroup_);
        why->setObjectName(QStringLiteral("cloudUnavailableNote"));
        why->setWordWrap(true);
        welcome->addWidget(why);
    }
    layout->addWidget(welcomeGroup_);

    linkedGroup_ = new QWidget(pane);
    auto* form = new QFormLayout(linkedGroup_);
    form->setContentsMargins(0, 0, 0, 0);
    serviceLabel_ = new QLabel(linkedGroup_);
    unlinkButton_ = new QPushButton(tr("Unlink"), linkedGroup_);
    unlinkButton_->setObjectName(QStringLiteral("unlinkButton"));
    connect(unlinkButton_, &QPushButton::clicked, this, [this] { unlinkRemote(); });
    auto* account = new QHBoxLayout;
    account->addWidget(serviceLabel_, 1);
    account->addWidget(unlinkButton_);
    form->addRow(tr("Linked with:"), account);
    form->addRow(tr("This computer:"), new QLabel(QHostInfo::localHostName(), linkedGroup_));

    // every computer signs its requests with the same secret; the others act on no other
    secretField_ = new QLineEdit(linkedGroup_);
    secretField_->setObjectName(QStringLiteral("sharedSecretField"));
    secretField_->setEchoMode(QLineEdit::Password);
    secretField_->setPlaceholderText(tr("The same phrase on each of your computers"));
    connect(secretField_, &QLineEdit::returnPressed, this, [this] { setSharedSecret(); });
    auto* setSecret = new QPushButton(tr("Set"), linkedGroup_);
    setSecret->setObjectName(QStringLiteral("setSecretButton"));
    connect(setSecret, &QPushButton::clicked, this, [this] { setSharedSecret(); });
    auto* secretRow = new QHBoxLayout;
    secretRow->addWidget(secretField_, 1);
    secretRow->addWidget(setSecret);
    form->addRow(tr("Shared secret:"), secretRow);
    secretState_ = new QLabel(linkedGroup_);
    secretState_->setObjectName(QStringLiteral("sharedSecretState"));
    secretState_->setWordWrap(true);
    form->addRow(QString(), secretState_);

    // "RemoteModeOff" 1 means this computer refuses remote downloads: the box says the opposite
    acceptRemote_ = new QCheckBox(tr("Download for my other computers"), linkedGroup_);
    acceptRemote_->setObjectName(QLatin1String(K::RemoteModeOff));
    // The first function turns the stored value into the box's state and the second turns it back.
    // Stored 1 gives an unticked box, any other number a ticked one; ticking writes 0 and
    // unticking writes 1.
    bindSetting(acceptRemote_, QLatin1String(K::RemoteModeOff),
                [](const QVariant& v) { return QVariant(LKValueTransformer::integerValue(v) != 1); },
                [](const QVariant& v) { return QVariant(v.toBool() ? 0 : 1); });
    // QCheckBox emits clicked for the user's action and not for setChecked(), so loading the
    // setting into the box doesn't count as a choice. The slot asks LKAppUtil for the mode instead
    // of reading the box, so the binding above has to stay connected first.
    connect(acceptRemote_, &QCheckBox::clicked, this, [this] { remoteModeOffChanged(true); });
    form->addRow(QString(), acceptRemote_);
    auto* asDefault = new QCheckBox(tr("Send new links to another computer by default"), linkedGroup_);
    asDefault->setObjectName(QLatin1String(K::RemoteAsDefault));
    bindSetting(asDefault, QLatin1String(K::RemoteAsDefault),
                [](const QVariant& v) { return QVariant(LKValueTransformer::integerValue(v) == 1); },
                [](const QVariant& v) { return QVariant(v.toBool() ? 1 : 0); });
    form->addRow(QString(), asDefault);
    remoteSleep_ = new QComboBox(linkedGroup_);
    remoteSleep_->setObjectName(QLatin1String(K::RemoteSleep));
    remoteSleep_->addItems({tr("Keep this computer awake"), tr("Let this computer sleep")});
    // The stored number is also the index in the list, so the order of the two items matters.
    // Anything other than 1 falls back to index 0, which keeps an unexpected stored value from
    // selecting no item.
    bindSetting(remoteSleep_, QLatin1String(K::RemoteSleep),
                [](const QVariant& v) { return QVariant(LKValueTransformer::integerValue(v) == 1 ? 1 : 0); },
                [](const QVariant& v) { return QVariant(v.toInt() == 1 ? 1 : 0); });
    form->addRow(tr("While downloading for others:"), remoteSleep_);
    layout->addWidget(linkedGroup_);
    layout->addStretch();
    // This must come after both groups are filled, because it writes to serviceLabel_ and
    // secretState_ without checking them.
    updateRemoteViews();
    return pane;
}

// Builds the text from the settings alone, without asking the cloud. With the Dropbox provider and
// the stored name "Ann" it gives "Dropbox (Ann)"; with an empty name just "Dropbox". An empty or
// unfamiliar provider gives "(Unknown)", which for an empty one stays out of sight, since the
// linked group is then hidden.
QString LKPrefsWindowController::connectingService() const
{
    const QString provider = defaults().stringForKey(QLatin1String(K::RemoteDownloadSP));
    if (provider == QLatin1String(kDropBox)) {
        const QString name = defaults().stringForKey(QLatin1String(K::DropboxName));
        return name.isEmpty() ? tr("Dropbox") : tr("Dropbox") + QStringLiteral(" (%1)").arg(name);
    }
    if (provider == QLatin1String(kSharedFolderProvider)) {
        const QString folder = defaults().stringForKey(QLatin1String(K::RemoteSharedFolder));
        return folder.isEmpty() ? tr("Shared folder") : tr("Shared folder") + QStringLiteral(" (%1)").arg(folder);
    }
    return tr("(Unknown)");
}

void LKPrefsWindowController::updateRemoteViews()
{
    // A non-empty provider setting is the only test for being linked, so code that links or
    // unlinks must change that setting before calling this.
    const bool linked = !defaults().stringForKey(QLatin1String(K::RemoteDownloadSP)).isEmpty();
    welcomeGroup_->setVisible(!linked);
    linkedGroup_->setVisible(linked);
    serviceLabel_->setText(connectingService());
    if (linked) {
        // The secret is looked up only while linked, and only its presence is used; its text never
        // reaches the label. A missing lookup function counts as not set.
        const bool secretSet = s_.lookupSecret && !s_.lookupSecret(QLatin1String(LKRemoteFiles::kSharedSecretKey)).isEmpty();
        secretState_->setText(secretSet ? tr("Set. Your other computers need the same secret.")
                                        : tr("Not set: nothing is sent to your other computers, and they take nothing "
                                             "from this one, until each has the same secret."));
    }
    // linked and unlinked, the pane differs in size
    if (QWidget* pane = paneView(PrefsPanePosition::Remote); pane && pane == panes()->currentWidget())
        fitWindowTo(pane);
}

// Brings the pane in line with the stored settings. Passing false to remoteModeOffChanged() marks
// this as a refresh and not a click, so an enabled remote mode leaves the sleep choice as the user
// set it.
void LKPrefsWindowController::refreshRemotePane()
{
    updateRemoteViews();
    remoteModeOffChanged(false);
    initialRemoteMode_ = LKAppUtil::isRemoteModeOff();
    // a sign-in that never got as far as the account is undone
    if (defaults().stringForKey(QLatin1String(K::RemoteDownloadSP)) == QLatin1String(kDropBox)
        && defaults().stringForKey(QLatin1String(K::DropboxName)).isEmpty()) {
        if (s_.cloud && s_.cloud->isLinked())
            s_.cloud->unlinkAll();
        unlinkingDropboxDone();
    }
}

bool LKPrefsWindowController::cloudUsable() const
{
    return s_.cloud && s_.cloud->unavailableReason().isEmpty();
}

// Has two ways on: without a sign-in it starts one, and with a sign-in but no complete account
// settings it goes straight to fetching the account. A link that already has both the Dropbox
// provider and a name is left alone.
void LKPrefsWindowController::linkRemoteDownload()
{
    if (!cloudUsable())
        return;
    if (!defaults().stringForKey(QLatin1String(K::DropboxName)).isEmpty()
        && defaults().stringForKey(QLatin1String(K::RemoteDownloadSP)) == QLatin1String(kDropBox))
        return;
    // Disabled before any request starts, so that a second click can't start another.
    // dropboxButtonBackToNormal() restores both the state and the label.
    linkButton_->setEnabled(false);
    if (!s_.cloud->isLinked()) {
        linkButton_->setText(tr("Connecting..."));
        s_.cloud->startSignIn();
    } else {
        setDropboxUsername();
    }
}

void LKPrefsWindowController::setDropboxUsername()
{
    // One request at a time: if the port is already busy, this call does nothing and leaves the
    // settings as they are.
    if (!s_.cloud || s_.cloud->requestRunning())
        return;
    // The answer may come after the window has been destroyed. The QPointer then reads as null and
    // the callback returns before touching any member.
    QPointer<LKPrefsWindowController> self(this);
    s_.cloud->loadAccount([self](LKCloudAccountPort::Error error, const LKCloudAccountPort::Account& account) {
        if (!self)
            return;
        Defaults& d = defaults();
        if (error != LKCloudAccountPort::Error::None) {
            self->s_.notify(tr("Error connecting Dropbox account"), true);
            // Blanking both values keeps a stale account from looking linked: linkRemoteDownload()
            // returns early only when a name is stored, so the user can try again.
            d.setString(QString(), QLatin1String(K::DropboxID));
            d.setString(QString(), QLatin1String(K::DropboxName));
            self->dropboxButtonBackToNormal();
            return;
        }
        LKDropboxSignIn::linkAccount({true, account.id, account.name, {}});
        self->dropboxButtonBackToNormal();
        self->changeTabTo(int(PrefsPaneNumber::Remote));
    });
}

// Links through a folder, with no sign-in. Until the folder has passed the checks no setting is
// written, so cancelling or choosing a bad folder leaves an existing link untouched.
void LKPrefsWindowController::linkSharedFolder()
{
    if (!s_.chooseFolder)
        return;
    const QString chosen = s_.chooseFolder(this, tr("Choose the Folder Your Computers Share"), QDir::homePath());
    if (chosen.isEmpty())
        return;
    const QFileInfo folder(chosen);
    // Both tests are needed: a folder on a read-only mount passes isDir() but fails isWritable(),
    // and this computer has to write there.
    if (!folder.isDir() || !folder.isWritable()) {
        alert(tr("Larkspan can't use this folder"), tr("%1 is not a folder Larkspan can write to.").arg(chosen));
        return;
    }
    Defaults& d = defaults();
    // The absolute path keeps the setting independent of the directory the program is started
    // from. The provider is written after it, since that value is what makes the pane count as
    // linked.
    d.setString(folder.absoluteFilePath(), QLatin1String(K::RemoteSharedFolder));
    d.setString(QLatin1String(kSharedFolderProvider), QLatin1String(K::RemoteDownloadSP));
    // as after linking the cloud account: this computer accepts remote downloads and stays awake
    LKAppUtil::setRemoteModeOff(false);
    LKAppUtil::setRemoteAsDefault(false);
    LKAppUtil::setRemoteSleepEnabled(true);
    // The settings are complete and synchronised before the controller hears of the link, so that
    // whatever it reads in response is already the new state.
    d.synchronize();
    if (LKControllerPort* cc = controller())
        cc->remoteLinked(QLatin1String(kSharedFolderProvider));
    changeTabTo(int(PrefsPaneNumber::Remote));
    updateRemoteViews();
    // The secret is the next thing needed, as nothing is exchanged without it. The field belongs
    // to the linked group, so the views are updated before it gets the focus.
    secretField_->setFocus();
}

// Serves both the Set button and the Return key. An empty field is ignored, so it can't erase a
// secret that is already stored.
void LKPrefsWindowController::setSharedSecret()
{
    const QString secret = secretField_->text();
    if (secret.isEmpty())
        return;
    // A missing store function is handled like a refusal by the keyring. The field keeps its text
    // in both cases, so the user can unlock the keyring and press Set again.
    if (!s_.storeSecret || !s_.storeSecret(QLatin1String(LKRemoteFiles::kSharedSecretKey), secret)) {
        alert(tr("The keyring did not take the secret"),
              tr("Larkspan keeps the secret in the desktop's keyring; check that one runs and is unlocked."));
        return;
    }
    // Cleared only once the secret is stored, so the phrase doesn't linger in the window. The
    // views are updated last and look the secret up again under the same key, so the label
    // reflects what the store returns.
    secretField_->clear();
    LKControllerRemote::sharedSecretChanged();
    updateRemoteViews();
}

void LKPrefsWindowController::dropboxButtonBackToNormal()
{
    // Enabled by asking cloudUsable() again instead of plainly setting true, so a cloud that can't
    // be used keeps its button disabled.
    linkButton_->setEnabled(cloudUsable());
    linkButton_->setText(tr("Dropbox"));
}

void LKPrefsWindowController::unlinkRemote()
{
    const QString provider = defaults().stringForKey(QLatin1String(K::RemoteDownloadSP));
    if (provider == QLatin1String(kDropBox) && s_.cloud) {
        QPointer<LKPrefsWindowController> self(this);
        // The host file has to be deleted while the account is still signed in, so signing out
        // waits for the callback. The name ends in this computer's serial number: with "abc" the
        // path is "/.larkspan-host-abc", and the files of other computers stay.
        s_.cloud->deletePath(QStringLiteral("/.larkspan-host-") + LKAppUtil::serialNumber(), [self](LKCloudAccountPort::Error error) {
            if (!self)
                return;
            // a host file already gone is what unlinking wants
            if (error == LKCloudAccountPort::Error::Failed)
                self->s_.notify(tr("Unlinking failed"), false);
            self->dropboxButtonBackToNormal();
            self->unlinkingDropboxDone();
        });
    } else {
        // Also taken for Dropbox when there is no cloud port: no remote file can be deleted then,
        // and only the local state is cleared.
        LKAppUtil::clearRemoteDefaultsAndFiles();
    }
    if (LKControllerPort* cc = controller())
        cc->remoteUnlinked();
    changeTabTo(int(PrefsPaneNumber::Remote));
}

// The common end of unlinking, reached from unlinkRemote()'s callback and from the clean-up in
// refreshRemotePane(). The settings are cleared before the views are updated, because the views
// decide from them which group to show.
void LKPrefsWindowController::unlinkingDropboxDone()
{
    LKAppUtil::clearRemoteDefaultsAndFiles();
    if (s_.cloud)
        s_.cloud->unlinkAll();
    updateRemoteViews();
    remoteModeOffChanged(false);
}

// Keeps the sleep choice in step with remote mode. Refused remote downloads turn the sleep setting
// off and disable its list, whoever calls. When they are accepted, the list is enabled, but the
// setting is turned on only for a click (fromControl true), so merely opening the pane doesn't
// overwrite an earlier choice.
void LKPrefsWindowController::remoteModeOffChanged(bool fromControl)
{
    if (LKAppUtil::isRemoteModeOff()) {
        LKAppUtil::setRemoteSleepEnabled(false);
        remoteSleep_->setEnabled(false);
    } else {
        remoteSleep_->setEnabled(true);
        if (fromControl)
            LKAppUtil::setRemoteSleepEnabled(true);
    }
}
