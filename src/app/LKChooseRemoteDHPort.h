#pragma once
// What the application delegate asks of the download-host chooser.
class QWidget;

class LKChooseRemoteDHPort {
public:
    virtual ~LKChooseRemoteDHPort() = default;
    virtual QWidget* window() = 0;
    virtual void setJustSelect(bool on) = 0;
    virtual void setPreTorrent(bool on) = 0;
};
