#pragma once
// The small window in which the user picks the machine that downloads for this one: the hosts
// that accept remote downloads, a "remember" box, OK. Opening it asks for a fresh listing of the
// shared folder and spins until the host files have been read.
#include "LKChooseRemoteDHPort.h"
#include "controller/LKCentralController.h"
#include "core/LKRemoteDownloadAgent.h"
#include "platform/NotificationCenter.h"

#include <QDialog>
#include <QVariantMap>

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

class LKChooseRemoteDHController : public QDialog, public LKChooseRemoteDHPort {
public:
    static constexpr const char* kStartRefreshRemote = LKCentralController::kStartRefreshRemote;
    static constexpr const char* kHideBusyIndicator = LKRemoteDownloadAgent::kHideChooseDHBusyIndicator;
    // the host chosen (its serial) for a remote .torrent, or for the links of a remote start
    static constexpr const char* kStartRemoteTorrent = "rdStartRemoteTorrentWithDHSN";
    static constexpr const char* kStartRemoteDownload = "rdStartRemoteDownloadWithDHSN";

    explicit LKChooseRemoteDHController(QWidget* parent = nullptr);

    QWidget* window() override { return this; }
    void setJustSelect(bool on) override { justSelect_ = on; }
    void setPreTorrent(bool on) override { preTorrent_ = on; }

    // Rebuilds the rows when the set of "on" hosts changed; true when it did.
    bool reloadHostsInfo();
    void hideIndicator();
    void okClicked();
    void updateOKButtonEnabled();
    bool listPlaceHolderHidden() const { return !dhInfo_.isEmpty(); }

    // for tests
    QListWidget* list() const { return list_; }
    QCheckBox* saveDefault() const { return savedefault_; }
    QPushButton* okButton() const { return okButton_; }
    QProgressBar* progress() const { return progress_; }

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    QString selectedSerial() const;

    QVariantMap dhInfo_; // serial -> host entry, the hosts that are on
    bool justSelect_ = false, preTorrent_ = false;
    QListWidget* list_ = nullptr;
    QCheckBox* savedefault_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* placeholder_ = nullptr;
    NotificationRegistration busy_;
};
