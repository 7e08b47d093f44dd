// The window's remote page over the real controller: real requester records, grouped by host,
// names from other machines shown as text.
#include "WindowFixture.h"

#include "LKCentralControllerModel.h"
#include "core/LKAppUtil.h"
#include "controller/LKCentralController.h"
#include "controller/LKControllerRemote.h"
#include "core/LKDefaultsKeys.h"
#include "platform/Defaults.h"
#include "remote/LKRemoteFiles.h"
#include "remote/LKRemoteProtocol.h"
#include "remote/LKRemoteTask.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <cmath>

namespace F = LKRemoteFiles;

// Plays two other hosts by writing their files into the remote folder, then checks what the page
// makes of them.
TEST(RemotePage, ShowsTheRequestersRecordsGroupedByHost)
{
    AlertPresenter::setPresenter([](AlertRequest&) { return int(kAlertFirstButtonReturn); });
    LKAppUtil::loadDefaults(true);
    const QString remote = QDir::homePath() + QStringLiteral("/remote");
    QDir().mkpath(remote);
    LKCentralController::Options o;
    o.storePath = QDir::homePath() + QStringLiteral("/tasks.sqlite");
    o.startSpeedGovernorLoop = false;
    o.backgroundThreads = 4;
    o.remoteFolder = remote;
    o.hostSerial = QStringLiteral("REQA");
    o.remoteSecret = [] { return QStringLiteral("the hosts' shared secret"); }; // a requester sends signed requests only
    o.notify = [](const QString&, bool, const QString&) {};
    // One phrase for both sides: the controller gets it through the options, and the host and list
    // files below are made with it.
    const QString secret = QStringLiteral("the hosts' phrase");
    o.remoteSecret = [secret] { return secret; };
    {
        LKCentralController cc(o);
        // The host files must be in place before the controller is told that host information
        // changed, and both hosts before requests are addressed to them.
        for (const char* host : {"HOSTB", "HOSTC"})
            ASSERT_TRUE(F::writeAtomically(remote + QLatin1Char('/') + F::hostFileName(QLatin1String(host)),
                                           F::hostFileBytes(QStringLiteral("Office %1").arg(QLatin1String(host)),
                                                            QLatin1String(host), true, true, Clock::now(), 1, secret)));
        cc.remote().remoteHostInfoChanged();
        const QString movie = QStringLiteral("http://example.org/movie.mkv");
        const QString iso = QStringLiteral("http://example.org/disk.iso");
        cc.remote().protocol().addRemoteTransferWithURL(movie, QStringLiteral("HOSTB"));
        cc.remote().protocol().addRemoteTransferWithURL(iso, QStringLiteral("HOSTC"));
        // HOSTB's answer to the movie request, tied to it by the same URL. HOSTC gets no list
        // file, so disk.iso can reach the page only from the request itself.
        LKRemoteTask shown;
        shown.URL = movie;
        shown.filesize = 2000000;
        shown.creationTS = 1;
        shown.status = QStringLiteral("active");
        // Markup in a name chosen by another machine; the page has to show it letter for letter.
        shown.name = QStringLiteral("<img src=x onerror=alert(1)>movie.mkv");
        ASSERT_TRUE(F::writeAtomically(remote + QLatin1Char('/') + F::listFileName(QStringLiteral("HOSTB")),
                                       F::signedListFileBytes({&shown}, QStringLiteral("HOSTB"), Clock::now(), secret)));
        // Takes in the list file before the window exists, so the page starts from the complete
        // records.
        cc.remote().protocol().updateRemoteToLocalTasks();

        LKCentralControllerModel model(cc);
        LKMainWindowController window(&model, false);
        window.resize(900, 600);
        window.show();
        ASSERT_TRUE(waitUntil([&] { return window.pagesLoaded(); }));
        window.switchToPanel(PanelRemote);
        LKListView* page = window.cloudView();
        // The row id follows from host and URL alone, so the test can work it out without asking
        // the controller.
        const QString uiid = LKRemoteTask::remoteUiid(QStringLiteral("HOSTB"), movie);
        ASSERT_TRUE(waitUntil([&] {
            return page->evaluate(QStringLiteral("!!document.getElementById(%1)").arg(jsString(uiid))).toBool();
        }));
        // Lives outside the lambda so that the checks below read the last text polled, also when
        // the wait times out.
        QString text;
        EXPECT_TRUE(waitUntil([&] {
            text = page->evaluate(QStringLiteral("document.body.innerText")).toString();
            return text.contains(QStringLiteral("movie.mkv")) && text.contains(QStringLiteral("disk.iso"));
        }));
        EXPECT_TRUE(text.contains(QStringLiteral("Office HOSTB"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Office HOSTC"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("<img src=x onerror=alert(1)>movie.mkv"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("disk.iso"))) << text.toStdString();
        // The counterpart of the text check: had the name been parsed as HTML, an img element with
        // this src would be in the document.
        EXPECT_EQ(page->evaluate(QStringLiteral("document.querySelectorAll('img[src=x]').length")).toInt(), 0);

        // not blank; the compositor may need a few frames before the page shows
        const auto deviation = [&] {
            // Standard deviation of the grey levels, as the root of the mean square less the
            // squared mean. A page of one colour gives 0; one half 0 and half 255 gives
            // sqrt(32512.5 - 16256.25) = 127.5. Grayscale8 has one byte per pixel, so a scan line
            // can be indexed by x.
            const QImage img = page->grab().toImage().convertToFormat(QImage::Format_Grayscale8);
            double sum = 0, sq = 0;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) {
                    const double v = img.constScanLine(y)[x];
                    sum += v;
                    sq += v * v;
                }
            // At least 1, so an empty grab yields 0 instead of dividing by zero; the cast makes
            // the product a double before it could overflow an int.
            const double n = std::max(1.0, double(img.width()) * img.height());
            // Rounding can push the difference for an even image slightly below zero, which sqrt
            // would turn into NaN.
            return std::sqrt(std::max(0.0, sq / n - (sum / n) * (sum / n)));
        };
        EXPECT_TRUE(waitUntil([&] { return deviation() > 5.0; }, 10000));
        // Optional picture for looking at by eye; the folder must already exist, as save() does
        // not create it, and a failed save does not fail the test.
        if (qEnvironmentVariableIsSet("LARKSPAN_GRAB_DIR"))
            page->grab().save(qEnvironmentVariable("LARKSPAN_GRAB_DIR") + QStringLiteral("/remote-page.png"));
        // Background work is drained before the controller is told to terminate, while window and
        // model are still alive.
        cc.waitForBackgroundWork();
        cc.appWillTerminate(QVariant(), true);
    }
    AlertPresenter::setPresenter({});
}
