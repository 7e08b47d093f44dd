/*
 * Lets the user pick the host that downloads for this machine, and announces the choice. Showing
 * the dialog posts a request for a fresh host listing and starts the busy bar; the notification
 * that hides the bar also rebuilds the rows from the defaults. OK stores the serial if asked to
 * and posts one of two start notifications, or none, depending on the flags its opener has set.
 * Those flags last for one opening, as done() clears them.
 */
#include "LKChooseRemoteDHController.h"

#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCollator>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace K = LKDefaultsKey;

namespace {

// Collects the hosts that can be offered, keyed by the serial inside each entry and not by the key
// it is stored under. Entries without a serial or with a mode other than "on" are left out: from
// A1 "on", B2 "off" and an entry with an empty serial, just A1 remains. If two entries share a
// serial, the later one replaces the earlier.
QVariantMap hostsThatAreOn()
{
    QVariantMap out;
    const QVariantMap all = Defaults::standard().dictionaryForKey(QLatin1String(K::RemoteHosts));
    for (const QVariant& v : all) {
        const QVariantMap h = v.toMap();
        const QString serial = h.value(QStringLiteral("serial")).toString();
        if (!serial.isEmpty() && h.value(QStringLiteral("mode")).toString() == QLatin1String("on"))
            out.insert(serial, h);
    }
    return out;
}

// Turns a set of hosts into one text for comparison. The serials are sorted first, so equal sets
// give equal texts: B2 and A1 become "A1-B2-".
QString serialsText(const QVariantMap& hosts)
{
    QStringList serials = hosts.keys();
    QCollator collator;
    std::sort(serials.begin(), serials.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    QString out;
    for (const QString& s : serials)
        out += s + QLatin1Char('-');
    return out;
}

} // namespace

LKChooseRemoteDHController::LKChooseRemoteDHController(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Choose Download Host"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Download on:"), this));
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("DHItemList"));
    layout->addWidget(list_);
    placeholder_ = new QLabel(tr("No computer accepts remote downloads yet."), this);
    placeholder_->setTextFormat(Qt::PlainText);
    layout->addWidget(placeholder_);
    progress_ = new QProgressBar(this);
    // An equal minimum and maximum make Qt show a moving busy bar in place of a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    layout->addWidget(progress_);
    savedefault_ = new QCheckBox(tr("Remember my choice"), this);
    layout->addWidget(savedefault_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    okButton_ = buttons->button(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { okClicked(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Both signals are needed because selectedSerial looks at the current row and at whether it is
    // selected, and either can change without the other.
    connect(list_, &QListWidget::currentRowChanged, this, [this] { updateOKButtonEnabled(); });
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { updateOKButtonEnabled(); });

    // The notification may be posted from another thread, so the widget work is queued to the
    // application object's thread. The dialog may be gone by the time it runs there, which is why
    // the guarded pointer is tested inside the queued call.
    QPointer<LKChooseRemoteDHController> self(this);
    busy_ = NotificationRegistration(QLatin1String(kHideBusyIndicator), [self](const Notification&) {
        QMetaObject::invokeMethod(qApp, [self] {
            if (self)
                self->hideIndicator();
        }, Qt::QueuedConnection);
    });
    placeholder_->setVisible(true);
    updateOKButtonEnabled();
}

// Each showing asks for a fresh listing. Hiding the bar is queued, so even an answer posted during
// this call is handled after the bar has been made visible.
void LKChooseRemoteDHController::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    progress_->setVisible(true);
    NotificationCenter::defaultCenter().post(QLatin1String(kStartRefreshRemote));
    updateOKButtonEnabled();
}

// OK, Cancel and closing the dialog all end here. The base call comes first, so slots run by its
// signals still find the flags as the opener set them.
void LKChooseRemoteDHController::done(int result)
{
    QDialog::done(result);
    // each opening starts in the plain mode unless its opener says otherwise
    justSelect_ = false;
    preTorrent_ = false;
}

// Compares serials alone, so the rows stay as they are while the same hosts are on. With no hosts
// held yet the comparison does not count: the function goes on and returns true, even if the new
// set is empty too.
bool LKChooseRemoteDHController::reloadHostsInfo()
{
    const QVariantMap now = hostsThatAreOn();
    if (serialsText(now) == serialsText(dhInfo_) && !dhInfo_.isEmpty())
        return false;
    dhInfo_ = now;
    placeholder_->setVisible(!listPlaceHolderHidden());
    return true;
}

void LKChooseRemoteDHController::hideIndicator()
{
    progress_->setVisible(false);
    // Taken before the list is cleared, since clearing loses the selection; the loop at the end
    // uses it to find the host's new row.
    const QString selected = selectedSerial();
    if (!reloadHostsInfo())
        return;
    list_->clear();
    // The map is ordered by serial, and so are the rows.
    for (const QVariant& v : std::as_const(dhInfo_)) {
        const QVariantMap h = v.toMap();
        // a name from another machine, shown as plain text
        auto* item = new QListWidgetItem(QIcon::fromTheme(QStringLiteral("computer")),
                                         h.value(QStringLiteral("hostname")).toString(), list_);
        // The serial travels with the row as user data; selectedSerial reads it from there, so two
        // hosts with the same name stay distinct.
        item->setData(Qt::UserRole, h.value(QStringLiteral("serial")));
        item->setToolTip(h.value(QStringLiteral("serial")).toString());
    }
    // the same host stays chosen, wherever its row is now
    for (int i = 0; i < list_->count(); ++i)
        if (!selected.isEmpty() && list_->item(i)->data(Qt::UserRole).toString() == selected)
            list_->setCurrentRow(i);
    updateOKButtonEnabled();
}

// The current row can be unselected, so being current is not enough. An empty string means no host
// is chosen, and that keeps OK disabled.
QString LKChooseRemoteDHController::selectedSerial() const
{
    const QListWidgetItem* item = list_->currentItem();
    return item && item->isSelected() ? item->data(Qt::UserRole).toString() : QString();
}

void LKChooseRemoteDHController::updateOKButtonEnabled()
{
    okButton_->setEnabled(!selectedSerial().isEmpty());
}

void LKChooseRemoteDHController::okClicked()
{
    const QString serial = selectedSerial();
    // Copied before accept(), which runs done() and resets both flags; read afterwards they would
    // be false and each choice would start a download.
    const bool torrent = preTorrent_, justSelect = justSelect_;
    accept();
    Defaults& d = Defaults::standard();
    // Without a host the stored default is cleared and nothing is started.
    if (serial.isEmpty()) {
        d.setString(QString(), QLatin1String(K::RemoteDefaultDH));
        return;
    }
    if (savedefault_->isChecked())
        d.setString(serial, QLatin1String(K::RemoteDefaultDH));
    // The torrent flag is tested first and wins if both are set. With justSelect_ alone nothing is
    // posted, and with neither flag the remote download starts.
    if (torrent)
        NotificationCenter::defaultCenter().post(QLatin1String(kStartRemoteTorrent), serial);
    else if (!justSelect)
        NotificationCenter::defaultCenter().post(QLatin1String(kStartRemoteDownload), serial);
}
