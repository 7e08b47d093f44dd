// The System pane: the browser plug-in switch, the browser extensions with their helper, the
// default handlers and start at login (applied when the window closes).
#include "LKDesktopIntegration.h"
#include "LKPrefsWindowController.h"
#include "LKValueTransformers.h"
#include "core/LKAppUtil.h"
#include "core/LKDefaultsKeys.h"
#include "core/LKURLUtil.h"
#include "platform/Defaults.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <QVBoxLayout>

namespace K = LKDefaultsKey;

namespace {
// One kind of link or file the program can be made the default for. The type is passed to the
// desktop functions and also names the button; title and what are plain literals that go through
// tr() where they are used.
struct HandlerButton {
    const char* type;
    const char* title;
    const char* what;
};
// The order is part of the contract: queryDefaultHandlers() collects its answers in this order and
// showDefaultHandlers() matches them by index. A new entry also needs the sentence there that
// lists all three kinds.
const HandlerButton kHandlers[] = {
    {"application/x-bittorrent", "Open .torrent Files", ".torrent files"},
    {"x-scheme-handler/magnet", "Open Magnet Links", "magnet links"},
    {"x-scheme-handler/ed2k", "Open eD2k Links", "eD2k links"},
};
} // namespace

QWidget* LKPrefsWindowController::buildSystemPane()
{
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);

    auto* plugin = new QGroupBox(tr("One-click download in the browser"), pane);
    auto* pluginRow = new QHBoxLayout(plugin);
    oneClick_ = new QPushButton(tr("One-click Plugin"), plugin);
    oneClick_->setObjectName(QStringLiteral("oneClickButton"));
    // A checkable button flips itself on a click, before the slot runs. Its look is therefore
    // provisional until updateOneClickImage() sets it from the real state.
    oneClick_->setCheckable(true);
    npapiText_ = new QLabel(plugin);
    npapiText_->setObjectName(QStringLiteral("npapiText"));
    npapiText_->setWordWrap(true);
    connect(oneClick_, &QPushButton::clicked, this, [this] { oneClickChanged(); });
    pluginRow->addWidget(oneClick_);
    pluginRow->addWidget(npapiText_, 1);
    layout->addWidget(plugin);

    auto* extensions = new QGroupBox(tr("Browser extensions"), pane);
    auto* extColumn = new QVBoxLayout(extensions);
    auto* extRow = new QHBoxLayout;
    for (auto [tag, title] : {std::pair{LKAppUtil::kBrowserFirefox, "Firefox Add-on"},
                              std::pair{LKAppUtil::kBrowserChrome, "Chrome / Chromium Extension"}}) {
        auto* b = new QPushButton(tr(title), extensions);
        b->setProperty(kTagProperty, tag);
        // The tag is copied through an init capture because before C++20 a lambda can't capture a
        // structured binding directly. The helper's state is read again afterwards, since the
        // click may have installed it.
        connect(b, &QPushButton::clicked, this, [this, tag = tag] {
            if (s_.openExtensionPage)
                s_.openExtensionPage(tag);
            refreshBrowserHost();
        });
        extRow->addWidget(b);
    }
    extRow->addStretch();
    extColumn->addLayout(extRow);
    extensionState_ = new QLabel(extensions);
    extensionState_->setObjectName(QStringLiteral("extensionState"));
    extensionState_->setWordWrap(true);
    extColumn->addWidget(extensionState_);
    layout->addWidget(extensions);

    auto* handlers = new QGroupBox(tr("Make Larkspan the default"), pane);
    auto* grid = new QVBoxLayout(handlers);
    auto* buttons = new QHBoxLayout;
    for (const HandlerButton& h : kHandlers) {
        auto* b = new QPushButton(tr(h.title), handlers);
        b->setObjectName(QLatin1String(h.type));
        // Captures the type by value and not the loop's reference. The QLatin1String only points
        // at its text, which is a string literal and so outlives the button.
        connect(b, &QPushButton::clicked, this, [this, type = QLatin1String(h.type)] { makeDefault(type); });
        buttons->addWidget(b);
    }
    grid->addLayout(buttons);
    handlerState_ = new QLabel(handlers);
    handlerState_->setObjectName(QStringLiteral("handlerState"));
    handlerState_->setWordWrap(true);
    grid->addWidget(handlerState_);
    layout->addWidget(handlers);

    startAtLogin_ = new QCheckBox(tr("Start Larkspan when I log in"), pane);
    startAtLogin_->setObjectName(QLatin1String(K::StartAtLogin));
    bindSetting(startAtLogin_, QLatin1String(K::StartAtLogin), [](const QVariant& v) { return QVariant(Defaults::toBool(v)); },
                [](const QVariant& v) { return v; });
    layout->addWidget(startAtLogin_);
    layout->addStretch();
    return pane;
}

void LKPrefsWindowController::oneClickChanged()
{
    // Read before switching, and from the plug-in instead of the button, which the click has
    // already flipped. The message below depends on this earlier value.
    const bool wasOn = s_.isPluginOn && s_.isPluginOn();
    if (s_.switchPlugin)
        s_.switchPlugin(!wasOn);
    alert(tr("One-click Plugin %1").arg(wasOn ? tr("Disabled") : tr("Enabled")), tr("Will be effective after browser restart."));
    updateOneClickImage();
}

void LKPrefsWindowController::updateOneClickImage()
{
    // the state is what the installed files say: the switch and its link
    const bool on = s_.isPluginOn && s_.isPluginOn() && QFileInfo::exists(LKAppUtil::pluginLinkPath());
    oneClick_->setChecked(on);
    npapiText_->setText(on ? tr("Enabled. Click again to disable.") : tr("Catching downloads of archives, disc images, packages and programs (.zip, .iso, .deb, .AppImage, .torrent etc.)."));
}

void LKPrefsWindowController::refreshBrowserHost()
{
    if (!s_.browserHostInstalled)
        return;
    QStringList with, without;
    // Sorts each browser into one of the two lists. With only Firefox's helper installed, with
    // holds "Firefox" and without holds "Chrome / Chromium". As there are two browsers, the last
    // branch below has exactly one name in each list, which is why first() is enough; a third
    // would need the names joined.
    for (auto [tag, name] : {std::pair{LKAppUtil::kBrowserFirefox, "Firefox"}, std::pair{LKAppUtil::kBrowserChrome, "Chrome / Chromium"}})
        (s_.browserHostInstalled(tag) ? with : without) << tr(name);
    if (without.isEmpty())
        extensionState_->setText(tr("The browser helper is installed for Firefox and Chrome / Chromium."));
    else if (with.isEmpty())
        extensionState_->setText(tr("The browser helper is not installed. A button installs it and opens the extension."));
    else
        extensionState_->setText(tr("The browser helper is installed for %1, not for %2.").arg(with.first(), without.first()));
}

void LKPrefsWindowController::makeDefault(const QString& type)
{
    queryDefaultHandlers(type);
}

// An empty type means asking only: the same query as makeDefault() runs, without changing a
// handler.
void LKPrefsWindowController::refreshDefaultHandlers()
{
    queryDefaultHandlers(QString());
}

void LKPrefsWindowController::queryDefaultHandlers(const QString& makeDefaultType)
{
    if (!s_.defaultHandler)
        return;
    // xdg-mime takes a second or more on a busy desktop: the pane asks on a thread of its own and
    // shows the answer when it comes; an answer overtaken by a newer question is dropped
    const quint64 query = ++handlerQuery_;
    QPointer<LKPrefsWindowController> self(this);
    // one question after the other, in the order asked: a "make default" is answered after it
    // is done. Never waited for: a hung xdg-mime holds no window and no quit.
    static QThreadPool* const desktop = [] {
        auto* pool = new QThreadPool;
        pool->setMaxThreadCount(1);
        return pool;
    }();
    // Both functions are copied into the task, since s_ belongs to a window that may be gone by
    // the time it runs. They are called on the pool's thread, so they must not touch widgets. Only
    // make is tested here; ask was checked above.
    desktop->start([self, query, makeDefaultType, make = s_.makeDefaultHandler,
                                          ask = s_.defaultHandler] {
        if (!makeDefaultType.isEmpty() && make)
            make(makeDefaultType);
        QStringList answers;
        for (const HandlerButton& h : kHandlers)
            answers << ask(QLatin1String(h.type));
        // The answer is posted to the application object, which doesn't depend on the window. The
        // window is looked at only there, on the main thread, where it can't be destroyed between
        // the check and the call.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, query, answers] {
            if (self && self->handlerQuery_ == query)
                self->showDefaultHandlers(answers);
        }, Qt::QueuedConnection);
    });
}

void LKPrefsWindowController::showDefaultHandlers(const QStringList& answers)
{
    QStringList others;
    // Bounded by both lengths, so a list that doesn't match the table can't be read past its end.
    // If only the second answer differs from our desktop entry, the label reads "Another program
    // opens: magnet links".
    for (qsizetype i = 0; i < answers.size() && i < qsizetype(std::size(kHandlers)); ++i)
        if (answers.at(i) != QLatin1String(LKDesktopIntegration::kDesktopEntry))
            others << tr(kHandlers[i].what);
    handlerState_->setText(others.isEmpty() ? tr("Larkspan opens .torrent files, magnet links and eD2k links.")
                                            : tr("Another program opens: %1").arg(others.join(QStringLiteral(", "))));
}
