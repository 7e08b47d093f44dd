#pragma once
// The new-transfer window: a small frameless panel where the user types or pastes links, one per
// line, chooses between this computer and a download host of remote download, switches the
// clipboard monitor, and starts. Start hands the links to the main window as the notification
// "uiNewTransferWindowAddTask" with an LKAddRequest (the text as typed, a host serial); a remote start
// without a host asks for the download-host chooser and goes on when it answers.
#include "LKChooseRemoteDHController.h"
#include "LKNewTransWindowPort.h"
#include "core/LKLinkIntake.h"
#include "platform/NotificationCenter.h"

#include <QPlainTextEdit>
#include <QPointF>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

class QFrame;
class QLabel;
class QPushButton;
class QToolButton;

// The links field: no wrapping (one link per line, scrolled sideways), each paste ends its line,
// and long lines fade out under the right edge.
class LKAddNewUrlTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kFadeWidth = 40;
    explicit LKAddNewUrlTextView(QWidget* parent = nullptr);

protected:
    void insertFromMimeData(const QMimeData* source) override;
    void paintEvent(QPaintEvent* event) override;
};

class LKNewTransWindowController : public QWidget, public LKNewTransWindowPort {
    Q_OBJECT
public:
    static constexpr const char* kAddTask = "uiNewTransferWindowAddTask";
    static constexpr const char* kChooseDHForNewURL = LKLinkIntake::kChooseDHForNewURL;
    // the application delegate opens the host chooser
    static constexpr const char* kShowChooseDH = "uiNotificationShowChooseDH";
    static constexpr const char* kStartRemoteDownloadWithDHSN = LKChooseRemoteDHController::kStartRemoteDownload;
    static constexpr int kLocalTag = 526; // the control that chooses this computer
    static constexpr int kRemoteTag = 527;
    static constexpr const char* kTagProperty = "tag";
    static constexpr const char* kImageProperty = "imageName"; // the picture a control shows

    explicit LKNewTransWindowController(bool virgin, QWidget* parent = nullptr);
    ~LKNewTransWindowController() override;

    // ---- the rules, as plain functions
    // Start's rule: one line (not empty once trimmed) that the link check accepts, as it stands.
    static bool acceptableText(const QString& text);
    struct OpenMode {
        bool remote = false;
        bool paste = false;
    };
    static OpenMode openMode(NewTransOrigin origin, bool remoteAsDefault, bool forced);
    enum class StartDecision { Local, Remote, ChooseHost, ConnectFirst };
    // hostKnown: the host list still holds the chosen host.
    static StartDecision startDecision(bool remote, bool accountLinked, const QString& dhsn, bool hostKnown);
    // A host serial from another machine: letters and digits, at most 64 of them.
    static bool isValidHostSerial(const QString& serial);
    // A host's name for a label or button: one line, no control characters, bounded, "&" shown
    // as itself.
    static QString plainHostName(const QString& name);
    // The title of the remote choice and the remote popover's width for it.
    static QString remoteChoiceTitle(const QString& hostName);
    static int remotePopoverWidth(const QString& title);
    // Where a manual drag puts the window: it follows the pointer, but its top never rises above
    // the screen's available top.
    static QPoint draggedTopLeft(const QPoint& topLeft, const QPointF& pointerInWindow, const QPointF& initialLocation,
                                 int availableTop);
    // The connect-first alert; true: open the remote pane. "Learn more" opens the help page.
    static bool shouldOpenRemoteDownloadPreference(const std::function<void(const QUrl&)>& openUrl);

    // ---- LKNewTransWindowPort
    QWidget* window() override { return this; }
    void showWindow(NewTransOrigin origin, bool forceRemote) override;
    void offerLink(const QString& link, bool remote) override;
    void setOpenPreferencePane(std::function<void(int pane)> open) override { openPreferencePane_ = std::move(open); }

    // ---- actions
    void indicatorButtonClicked();
    void chooseRemoteMethod(int tag);
    void chooseRemoteTarget();
    void startRemoteDownload(const QString& hostSerial);
    void verifyInput(const QString& text);
    void pasteURL();
    void monitorClipboardClicked(bool fromSender);
    void start();
    void closeAndClear();
    // Which hint a click closes: "poClip", "poRemote", "poNewTrans" or anything else (with a
    // mouse press in the window: both).
    void closePopover(const QString& identifier, bool mousePressInWindow = false);

    // ---- parts and state, for tests
    LKAddNewUrlTextView* urlField() const { return urlField_; }
    QPushButton* startButton() const { return startBtn_; }
    QLabel* placeHolder() const { return placeHolder_; }
    QToolButton* cloudButton() const { return cloudButton_; }
    QToolButton* monitorClipButton() const { return monitorClip_; }
    QPushButton* closeButton() const { return closeBtn_; }
    QFrame* remotePopover() const { return poRemote_; }
    QPushButton* useDefaultButton() const { return useDefaultButton_; }
    QFrame* clipHint() const { return virginClip_; }
    QFrame* remoteHint() const { return virginRemote_; }
    bool isRemote() const { return isRemote_; }
    QString chosenHost() const { return chosenHostSerial_; }
    std::function<void(const QUrl&)> openUrl;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildWindow();
    void buildRemotePopover();
    QFrame* makeHint(const QString& name, const QString& text);
    void placeHint(QFrame* hint, QWidget* anchor, int gap, bool show);
    // Shows the hints below their buttons, or (show false) moves those shown.
    void placeHints(bool show);
    void closeHints();
    void updateCloudButtonState();
    void setImage(QWidget* w, const QString& name);
    void setText(const QString& text);

    QString chosenHostSerial_;
    bool isRemote_ = false;
    bool virgin_ = false;
    bool clipHintWaits_ = false; // the clipboard's hint shows once the remote one is closed
    QPointF initialLocation_;
    bool manualDrag_ = false;
    bool settingText_ = false;
    bool placed_ = false;
    std::function<void(int pane)> openPreferencePane_;

    LKAddNewUrlTextView* urlField_ = nullptr;
    QPushButton* startBtn_ = nullptr;
    QLabel* placeHolder_ = nullptr;
    QToolButton* monitorClip_ = nullptr;
    QToolButton* cloudButton_ = nullptr;
    QPushButton* closeBtn_ = nullptr;
    QFrame* poRemote_ = nullptr;
    QPushButton* useLocalButton_ = nullptr;
    QPushButton* useDefaultButton_ = nullptr;
    QPushButton* chooseHostButton_ = nullptr;
    QLabel* useLocalDisk_ = nullptr;
    QLabel* useDefaultRemote_ = nullptr;
    QFrame* virginClip_ = nullptr;
    QFrame* virginRemote_ = nullptr;
    std::vector<NotificationRegistration> registrations_;
};
