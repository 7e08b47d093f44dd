// What a kill -9 leaves between a file move and the store's learning of it, met by the next start
// of the program with the real HTTP engine and nginx: the transfer recognises its own file under
// whatever name it lies, finishes under one name and leaves nothing behind.
#include "ControllerFixture.h"

#include "http/LKHttpOperator.h"
#include "http/LKResumeAttributes.h"
#include "support/HttpTestServers.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr qint64 kSize = 3000000;

struct Leftover {
    const char* label;
    const char* what;
    qint64 status;          // as the store holds it
    const char* recordName; // as the store holds it
    const char* ownFile;    // where the transfer's own file lies
    qint64 done;            // bytes of it written (kSize: moved to a final name already)
    bool userNamed;         // the user renamed the transfer
    const char* otherFile;  // another link's file of the record's name, or ""
    const char* endName;    // the one name it must finish under
    const char* olderOwnFile = ""; // an older unfinished file of the same transfer, left over, or ""
    const char* earlierFile = "";  // a finished file of an earlier transfer of the same link, or ""
};

const Leftover kLeftovers[] = {
    {"FinalMove", "killed after the final move, before the finish was stored", TaskStatusActive, "big.bin", "big.bin", kSize, false, "", "big.bin"},
    {"NumberedFinalMove", "killed after the move to a numbered final name", TaskStatusActive, "big.bin", "big 2.bin", kSize, false, "big.bin", "big 2.bin"},
    {"UnfinishedFileMoved", "killed after the unfinished file moved to a new name", TaskStatusActive, "big.bin", "mine.bin.lkspdl", kSize / 2, true, "", "mine.bin"},
    {"UserRenameBeforeProgress", "killed after the user's rename, before any progress was kept", TaskStatusPrepare, "mine.bin", "mine.bin.lkspdl", 0, true, "", "mine.bin"},
    {"OlderLeftoverBeside", "killed after the unfinished file moved, beside an older unfinished file of it", TaskStatusActive, "big.bin", "mine.bin.lkspdl", kSize / 2, true, "", "mine.bin", "first.bin.lkspdl"},
    {"EarlierTransferOfTheLinkBeside", "killed after the unfinished file moved, beside an earlier transfer's file of the link", TaskStatusActive, "big.bin", "mine.bin.lkspdl", kSize / 2, true, "", "mine.bin", "", "big 2.bin"},
};

void PrintTo(const Leftover& c, std::ostream* os)
{
    *os << c.what;
}

void setAttribute(const QString& path, const char* name, const QByteArray& value)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(LKResumeAttributes::set(fd, path, name, value));
    ::close(fd);
}
} // namespace

class CrashLeftover : public ControllerTest, public ::testing::WithParamInterface<Leftover> {
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        www_ = QDir::homePath() + QStringLiteral("/www");
        QDir().mkpath(www_);
        sha_ = testhttp::makeFile(www_ + QStringLiteral("/big.bin"), kSize);
        testhttp::NginxServer::Options o;
        o.root = www_;
        o.https = false;
        ASSERT_TRUE(nginx_.start(QDir::homePath() + QStringLiteral("/nginx"), o));
        link_ = QStringLiteral("http://127.0.0.1:%1/big.bin").arg(nginx_.httpPort());
    }

    qint64 bytesServed() const
    {
        qint64 n = 0;
        for (const QString& line : nginx_.accessLog())
            if (const QStringList parts = line.split(QLatin1Char(' ')); parts.size() >= 6)
                n += parts.at(5).toLongLong();
        return n;
    }

    QString www_, sha_, link_;
    testhttp::NginxServer nginx_;
};

TEST_P(CrashLeftover, TheTransferFinishesFromItsOwnFileUnderOneName)
{
    const Leftover& c = GetParam();
    SCOPED_TRACE(c.what);
    // what the program had stored and written when it was killed
    {
        auto agent = LKCoreDataAgent::create(storePath_);
        ASSERT_TRUE(agent);
        TaskPtr t = Task::initWithURL(link_, agent->tasksManagedObjectContext());
        t->setName(QString::fromUtf8(c.recordName));
        t->setPath(downloads_);
        t->setFilesize(kSize);
        t->setDownloaded(c.done);
        t->setCreatedOn(1000);
        t->setStatus(c.status);
        agent->saveToPersistentStoreImmediately();
        agent->stop();
    }
    if (*c.otherFile)
        testhttp::makeFile(downloads_ + QLatin1Char('/') + QString::fromUtf8(c.otherFile), 1000, 7);
    const auto writeOwn = [&](const QString& path, qint64 done, double createdOn = 1000.0) {
        QFile server(www_ + QStringLiteral("/big.bin")), file(path);
        ASSERT_TRUE(server.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(server.read(done));
        file.resize(kSize);
        file.close();
        QJsonObject info{{QStringLiteral("url"), link_}, {QStringLiteral("filesize"), kSize},
                         {QStringLiteral("name"), QStringLiteral("big.bin")}, {QStringLiteral("path"), downloads_},
                         {QStringLiteral("createdOn"), createdOn}};
        if (c.userNamed)
            info.insert(QLatin1String(LKHttpOperator::kInfoNamed), true);
        setAttribute(path, LKHttpOperator::kTaskInfoAttribute, QJsonDocument(info).toJson());
        if (done > 0 && done < kSize)
            setAttribute(path, LKHttpOperator::kTaskProgressAttribute, QByteArray::number(done));
    };
    if (*c.olderOwnFile) {
        const QString older = downloads_ + QLatin1Char('/') + QString::fromUtf8(c.olderOwnFile);
        writeOwn(older, c.done / 2);
        QFile f(older);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    const QString own = downloads_ + QLatin1Char('/') + QString::fromUtf8(c.ownFile);
    writeOwn(own, c.done);
    QByteArray earlierBytes;
    if (*c.earlierFile) {
        // what an earlier transfer of the link (made at another time) finished under a numbered name
        const QString earlier = downloads_ + QLatin1Char('/') + QString::fromUtf8(c.earlierFile);
        writeOwn(earlier, kSize, 900.0);
        QFile f(earlier);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        earlierBytes = f.readAll();
    }

    LKCentralController::Options o = options();
    o.makeHttpOperator = nullptr;
    o.renameTemporaryFile = nullptr;
    cc_ = std::make_unique<LKCentralController>(o);
    ASSERT_EQ(cc_->taskListCopy().size(), 1u);
    TaskPtr t = cc_->taskListCopy()[0];
    cc_->initAfterMainWindowDidLoad();
    ASSERT_TRUE(spinUntil([&] { return t->status() == TaskStatusFinished || t->status() >= TaskStatusError; }, 30000));
    ASSERT_EQ(t->status(), TaskStatusFinished);
    EXPECT_EQ(t->name(), QString::fromUtf8(c.endName));
    EXPECT_EQ(testhttp::sha256OfFile(t->fullPath()), sha_);
    QStringList expected{QString::fromUtf8(c.endName)};
    if (*c.otherFile)
        expected << QString::fromUtf8(c.otherFile);
    if (*c.earlierFile) {
        expected << QString::fromUtf8(c.earlierFile);
        QFile f(downloads_ + QLatin1Char('/') + QString::fromUtf8(c.earlierFile));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly) && f.readAll() == earlierBytes) << "the earlier transfer's file is left alone";
    }
    expected.sort();
    EXPECT_EQ(QDir(downloads_).entryList(QDir::Files | QDir::Hidden, QDir::Name), expected);
    // only what was missing came from the server
    if (c.done > 0) {
        EXPECT_LE(bytesServed(), kSize - c.done);
    }
    // the finish is in the store
    cc_->waitForBackgroundWork();
    cc_.reset();
    auto agent = LKCoreDataAgent::create(storePath_);
    ASSERT_TRUE(agent);
    const std::vector<TaskPtr> stored = agent->loadFetchedManagedObject();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->status(), TaskStatusFinished);
    EXPECT_EQ(stored[0]->name(), QString::fromUtf8(c.endName));
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashLeftover, ::testing::ValuesIn(kLeftovers),
                         [](const ::testing::TestParamInfo<Leftover>& i) { return std::string(i.param.label); });
