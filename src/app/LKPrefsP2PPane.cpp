// The P2P pane: the engine in use (this computer's core, a core on another computer, or none),
// the remote core's address and login, and a new eD2k server list for the core.
#include "LKPrefsWindowController.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKCommonUtil.h"
#include "platform/LKLog.h"
#include "platform/MainThread.h"
#include "platform/AlertPresenter.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QThreadPool>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace K = LKDefaultsKey;

namespace {
Defaults& defaults() { return Defaults::standard(); }
// Also the mark of the local engine: tabSelected takes a stored host equal to this, or an empty
// one, as not remote.
constexpr const char* kLocalCoreHost = "0.0.0.0";
constexpr int kLocalCorePort = 42424;
constexpr const char* kLocalCoreUser = "admin";

// Takes plain ASCII digits only, so +80 and a blank are refused. The limit of five characters
// keeps toInt from overflowing; 65535 passes and 65536 does not. *port is written only on success.
bool isPort(const QString& text, int* port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const int value = text.toInt();
    if (value < 1 || value > 65535)
        return false;
    *port = value;
    return true;
}

// A light check, not a full host-name grammar. It refuses the characters that show a pasted link
// or login, such as user@host or host/path.
bool isHostName(const QString& host)
{
    if (host.isEmpty())
        return false;
    for (QChar c : host)
        if (c.isSpace() || c.category() == QChar::Other_Control || c == QLatin1Char('/') || c == QLatin1Char('@'))
            return false;
    return true;
}
} // namespace

std::optional<LKPrefsWindowController::RemoteAddress> LKPrefsWindowController::parseRemoteAddress(const QString& typed)
{
    const QString text = typed.trimmed();
    RemoteAddress a;
    QString rest;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        a.host = text.mid(1, close - 1);
        QHostAddress ip;
        if (!ip.setAddress(a.host) || ip.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return std::nullopt;
    } else {
        const QStringList parts = text.split(QLatin1Char(':'));
        if (parts.size() > 2)
            return std::nullopt;
        a.host = parts[0];
        if (!isHostName(a.host))
            return std::nullopt;
        // The colon is put back so both forms share the port check below. It also makes a trailing
        // colon count: host: leaves an empty port, which isPort refuses.
        if (parts.size() == 2)
            rest = QLatin1Char(':') + parts[1];
    }
    if (!rest.isEmpty()) {
        if (!isPort(rest.mid(1), &a.port))
            return std::nullopt;
        a.portGiven = true;
    }
    return a;
}

// The reverse of parseRemoteAddress: a host with a colon in it is IPv6 and gets its brackets back,
// so ::1 and 4001 give [::1]:4001.
QString LKPrefsWindowController::hostAndPort(const QString& host, qint64 port)
{
    const QString shown = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

QWidget* LKPrefsWindowController::buildP2PPane()
{
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    auto* segments = new QHBoxLayout;
    p2pSegments_ = new QButtonGroup(pane);
    p2pSegments_->setExclusive(true);
    const char* titles[] = {"On This Computer", "On Another Computer", "Off"};
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(tr(titles[i]), pane);
        b->setCheckable(true);
        // The button's id is its position, and changeP2PMode uses it as the page index, so titles
        // and pages must keep the same order.
        p2pSegments_->addButton(b, i);
        segments->addWidget(b);
    }
    // idClicked comes from clicks only; setChecked from code, as in remoteMlnetFailed, doesn't
    // start a mode change.
    connect(p2pSegments_, &QButtonGroup::idClicked, this, [this](int id) { changeP2PMode(id); });
    layout->addLayout(segments);

    p2pTabs_ = new QStackedWidget(pane);
    auto* local = new QLabel(tr("Larkspan runs its own P2P engine on this computer for BitTorrent and eD2k."), p2pTabs_);
    local->setWordWrap(true);
    // Each page carries its mode, so tabSelected doesn't depend on the page order matching the
    // P2PMode values.
    local->setProperty(kIdentifierProperty, int(P2PModeLocal));

    auto* remote = new QWidget(p2pTabs_);
    remote->setProperty(kIdentifierProperty, int(P2PModeRemote));
    auto* form = new QFormLayout(remote);
    engineLabel_ = new QLabel(remote);
    engineLabel_->setProperty(kTagProperty, kEngineLabelTag);
    form->addRow(tr("Engine in use:"), engineLabel_);
    remoteAddress_ = new QLineEdit(remote);
    remoteAddress_->setProperty(kTagProperty, kRemoteAddressTag);
    remoteAddress_->setPlaceholderText(tr("host or host:port (port 4001 when none)"));
    form->addRow(tr("Address:"), remoteAddress_);
    remoteUser_ = new QLineEdit(remote);
    remoteUser_->setPlaceholderText(QLatin1String(kLocalCoreUser));
    form->addRow(tr("User name:"), remoteUser_);
    remotePassword_ = new QLineEdit(remote);
    remotePassword_->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Password:"), remotePassword_);
    auto* buttons = new QHBoxLayout;
    connectButton_ = new QPushButton(tr("Connect"), remote);
    connectButton_->setProperty(kTagProperty, int(P2PModeRemote));
    backToLocal_ = new QPushButton(tr("Use This Computer's Engine"), remote);
    backToLocal_->setProperty(kTagProperty, int(P2PModeLocal));
    buttons->addWidget(connectButton_);
    buttons->addWidget(backToLocal_);
    buttons->addStretch();
    form->addRow(QString(), buttons);
    // An empty address doesn't parse, so clearing the field in changeMlnetEngine also turns
    // Connect off.
    connect(remoteAddress_, &QLineEdit::textChanged, this,
            [this](const QString& t) { connectButton_->setEnabled(parseRemoteAddress(t).has_value()); });
    connect(remoteAddress_, &QLineEdit::returnPressed, this, [this] { changeMlnetEngine(P2PModeRemote); });
    connect(connectButton_, &QPushButton::clicked, this, [this] { changeMlnetEngine(P2PModeRemote); });
    connect(backToLocal_, &QPushButton::clicked, this, [this] { changeMlnetEngine(P2PModeLocal); });

    auto* off = new QLabel(tr("P2P is off: BitTorrent and eD2k links are not downloaded."), p2pTabs_);
    off->setWordWrap(true);
    off->setProperty(kIdentifierProperty, int(P2PModeOff));
    // tab order: local, remote, off
    p2pTabs_->addWidget(local);
    p2pTabs_->addWidget(remote);
    p2pTabs_->addWidget(off);
    layout->addWidget(p2pTabs_);

    auto* servers = new QFormLayout;
    serverList_ = new QLineEdit(pane);
    serverList_->setProperty(kTagProperty, kServerListTag);
    serverList_->setPlaceholderText(QStringLiteral("http://"));
    connect(serverList_, &QLineEdit::returnPressed, this, [this] { updateServerMet(); });
    servers->addRow(tr("eD2k server list:"), serverList_);
    layout->addLayout(servers);
    layout->addStretch();
    return pane;
}

// Sets the two states that changes are measured against: origP2POn_ is what handleP2POnOffChange
// last reported, p2pApplied_ what the controller was last told. They part when a switch is applied
// before it is reported.
void LKPrefsWindowController::takeP2PBaseline()
{
    origP2POn_ = LKAppUtil::p2pIsOn();
    p2pApplied_ = origP2POn_;
}

// Tells the controller of a change between on and off, once for each change; repeated calls with
// the same state do nothing.
void LKPrefsWindowController::applyP2POnOff()
{
    const bool on = LKAppUtil::p2pIsOn();
    if (on == p2pApplied_)
        return;
    p2pApplied_ = on;
    LKControllerPort* cc = controller();
    if (!cc)
        return;
    // Turning on in remote mode is left out, because useRemoteEngine tells the controller itself
    // once the address is stored.
    if (!on)
        cc->p2pSwitchedOff();
    else if (defaults().integerForKey(QLatin1String(K::P2PSwitch)) != P2PModeRemote)
        cc->p2pSwitchedOn();
}

void LKPrefsWindowController::changeP2PMode(int segment)
{
    if (segment < 0 || segment >= p2pTabs_->count())
        return;
    p2pTabs_->setCurrentIndex(segment);
    tabSelected(p2pTabs_->currentWidget()->property(kIdentifierProperty).toInt());
}

// Choosing the local or off page acts at once. The remote page only shows the present state, and
// nothing switches until Connect, as the address may not be typed yet.
void LKPrefsWindowController::tabSelected(int identifier)
{
    Defaults& d = defaults();
    if (identifier == P2PModeLocal || identifier == P2PModeOff) {
        d.setInteger(identifier, QLatin1String(K::P2PSwitch));
        changeMlnetEngine(identifier);
    } else if (identifier == P2PModeRemote) {
        const QString host = d.stringForKey(QLatin1String(K::MlnetHost));
        const bool remote = !host.isEmpty() && host != QLatin1String(kLocalCoreHost);
        engineLabel_->setText(remote ? hostAndPort(host, d.integerForKey(QLatin1String(K::MlnetPort))) : tr(kLocalEngineText));
        backToLocal_->setEnabled(remote);
        // Set here too, since textChanged doesn't fire for a field nobody has edited.
        connectButton_->setEnabled(parseRemoteAddress(remoteAddress_->text()).has_value());
    }
}

// Carries out a change of engine. Local and off are finished before it returns; remote may finish
// later in useRemoteEngine, after the keyring has answered.
void LKPrefsWindowController::changeMlnetEngine(int mode)
{
    Defaults& d = defaults();
    ++engineChanges_; // a keyring answer still awaited is for a choice this one replaces
    // Off resets the address as well, so a remote host is forgotten by either choice and must be
    // typed again.
    if (mode == P2PModeLocal || mode == P2PModeOff) {
        d.setInteger(mode, QLatin1String(K::P2PSwitch));
        engineLabel_->setText(tr(kLocalEngineText));
        remoteAddress_->clear();
        remotePassword_->clear();
        d.setString(QLatin1String(kLocalCoreHost), QLatin1String(K::MlnetHost));
        d.setInteger(kLocalCorePort, QLatin1String(K::MlnetPort));
        // the local core's password is the one the P2P engine made and keeps in the keyring
        d.setString(QLatin1String(kLocalCoreUser), QLatin1String(K::MlnetUser));
        if (mode == P2PModeLocal)
            backToLocal_->setEnabled(false);
        // Comes after the settings are written, because applyP2POnOff reads the switch from them
        // and the controller should find them complete.
        applyP2POnOff();
        return;
    }
    if (mode != P2PModeRemote)
        return;
    // Parsed again because Return in the address field gets here whatever the state of the Connect
    // button. On failure no setting has been touched, so the present engine stays in use.
    const std::optional<RemoteAddress> address = parseRemoteAddress(remoteAddress_->text());
    if (!address) {
        alert(tr("Invalid Address."));
        backToLocal_->setEnabled(true);
        return;
    }
    // The typed password goes to the keyring only, never into the settings file. The keyring can
    // take its time (a locked one asks for its password), so it is asked on another thread and the
    // switch follows its answer: the engine reads the password from there when it connects.
    const QString password = remotePassword_->text();
    remotePassword_->clear();
    const QString user = remoteUser_->text().trimmed();
    // Without a keyring hook there is no answer to wait for, so the switch is made at once.
    if (!s_.storeSecret) {
        useRemoteEngine(user, address->host, address->port);
        return;
    }
    // Everything is captured by value because the store can outlast this call and even the window.
    // self turns null when the window is gone, and change remembers which choice the answer
    // belongs to.
    QThreadPool::globalInstance()->start([store = s_.storeSecret, password, user, address = *address, self = QPointer(this),
                                          change = engineChanges_] {
        const bool stored = store(QLatin1String(kRemotePasswordSecret), password);
        MainThread::run([=] {
            if (!stored)
                consoleLog(QStringLiteral("the remote P2P engine's password could not be kept in the keyring"));
            // If Connect made engineChanges_ 1 and a click on the local engine made it 2, the late
            // answer still carries 1 and is dropped. A password that could not be stored is logged
            // but doesn't stop the switch.
            if (self && self->engineChanges_ == change)
                self->useRemoteEngine(user, address.host, address.port);
        });
    });
}

// Stores the whole remote login before the controller is told, so the switch finds the new host,
// port and user. An empty user name becomes the default shown as the field's placeholder.
void LKPrefsWindowController::useRemoteEngine(const QString& user, const QString& host, int port)
{
    Defaults& d = defaults();
    d.setString(user.isEmpty() ? QString(QLatin1String(kLocalCoreUser)) : user, QLatin1String(K::MlnetUser));
    d.setString(host, QLatin1String(K::MlnetHost));
    d.setInteger(port, QLatin1String(K::MlnetPort));
    d.setInteger(P2PModeRemote, QLatin1String(K::P2PSwitch));
    engineLabel_->setText(hostAndPort(host, port));
    d.setBool(true, QLatin1String(K::DryRunRemoteMlnet));
    // Marks the on state as applied, so a later applyP2POnOff doesn't repeat it. The controller is
    // called even if P2P was already on, because the engine itself has changed.
    p2pApplied_ = true;
    if (LKControllerPort* cc = controller())
        cc->p2pSwitchedOn();
    backToLocal_->setEnabled(true);
}

void LKPrefsWindowController::updateServerMet()
{
    const QString address = serverList_->text().trimmed();
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        LKCommonUtil::showAlert(QString(), tr("Illegal URL detected."), tr("OK"), QString(), QString());
        return;
    }
    if (!s_.sendServerList)
        return;
    // The reply may come after the window is gone; the guarded pointer then drops it.
    s_.sendServerList(address, [window = QPointer<LKPrefsWindowController>(this)](LKP2PWebReply reply) {
        if (window)
            window->alert(serverListReplyText(reply));
    });
}

// There is no default case, so a compiler can warn of a reply without a text. Failed and any value
// outside the enum share the last line.
QString LKPrefsWindowController::serverListReplyText(LKP2PWebReply reply)
{
    switch (reply) {
    case LKP2PWebReply::Taken:
        return tr("A server list update request has been sent to P2P engine.");
    case LKP2PWebReply::LoginRefused:
        return tr("The P2P engine refused the server list update: it did not accept Larkspan's login.");
    case LKP2PWebReply::NoCore:
        return tr("The P2P engine is not running; the server list update was not sent.");
    case LKP2PWebReply::Failed:
        break;
    }
    return tr("The P2P engine could not take the server list update.");
}

// Goes back to the local engine whatever button is pressed; the help page is only an extra on the
// way.
void LKPrefsWindowController::remoteMlnetFailed()
{
    const int answer = LKCommonUtil::showAlert(
        tr("Larkspan cannot establish communication with remote P2P engine. Please make sure your remote P2P engine is "
           "correctly configured and running. Larkspan reverted to local P2P engine."),
        tr("Failed to Connect Remote P2P Engine"), QString(), tr("Help"), tr("OK"));
    if (answer == kAlertSecondButtonReturn && s_.openUrl) {
        QUrl page(defaults().stringForKey(QLatin1String(K::RemoteEngineHelpPageURL)));
        if (page.isValid() && !page.isEmpty()) {
            // Starts from the page's own query, so parameters already in the address are kept
            // beside ver.
            QUrlQuery query(page);
            query.addQueryItem(QStringLiteral("ver"), s_.bundleVersion);
            page.setQuery(query);
            s_.openUrl(page);
        }
    }
    // The page and button are then set by hand, as changeMlnetEngine doesn't move them and neither
    // call below triggers a mode change.
    changeMlnetEngine(P2PModeLocal);
    p2pTabs_->setCurrentIndex(0);
    if (QAbstractButton* b = p2pSegments_->button(0))
        b->setChecked(true);
}

// Compares with the last reported state, so switching off and on again between two calls reports
// nothing.
void LKPrefsWindowController::handleP2POnOffChange()
{
    const qint64 mode = defaults().integerForKey(QLatin1String(K::P2PSwitch));
    const bool now = LKAppUtil::p2pIsOn();
    if (now == origP2POn_)
        return;
    // the core was started or stopped when the switch was made; the search panel hears of it now
    if (now && mode != P2PModeRemote)
        NotificationCenter::defaultCenter().post(QLatin1String(kP2PIsTurnedOnInPrefs));
    else if (!now)
        applyP2POnOff();
    origP2POn_ = now;
}
