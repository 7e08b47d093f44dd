#include "core/LKCommonUtil.h"
#include "core/LKURLUtil.h"
#include "platform/Base32.h"
#include "platform/Bencode.h"
#include "support/TorrentFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
const QString kHash32 = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
}

TEST(LKURLUtil, LinkTable)
{
    const struct {
        QString in;
        QString out; // null: refused
    } cases[] = {
        // ed2k: three parts, a 32-character hash; the prefix is written in lower case
        {"ed2k://|file|Movie.avi|1234|" + kHash32 + "|/", "ed2k://|file|Movie.avi|1234|" + kHash32 + "|/"},
        {"ED2K://|FILE|Movie.avi|1234|" + kHash32 + "|/", "ed2k://|file|Movie.avi|1234|" + kHash32 + "|/"},
        {"ed2k://|file|Movie.avi|1234|" + kHash32.left(31) + "|/", QString()},
        {"ed2k://|file|Movie.avi|1234", QString()},
        // magnet: the prefix alone is no link
        {"MAGNET:?XT=URN:BTIH:abcdef&dn=X", "magnet:?xt=urn:btih:abcdef&dn=X"},
        {"magnet:?xt=urn:btih:", QString()},
        // http and friends
        {"  http://example.com/file.zip \n", "http://example.com/file.zip"},
        {"www.example.com/a", "http://www.example.com/a"},
        {"example.com/a", QString()},
        {"HTTP://example.com/a", "HTTP://example.com/a"},
        {"ftp://example.com/pub/x.iso", "ftp://example.com/pub/x.iso"},
        {"https://example.com/a file.zip", "https://example.com/a%20file.zip"},
        {"http://example.com/<b>", "http://example.com/%3Cb%3E"},
        {QString::fromUtf8("http://example.com/caf\xc3\xa9/\xe6\x97\xa5.zip"), "http://example.com/caf%C3%A9/%E6%97%A5.zip"},
        {"mailto:someone@example.com", QString()},
        {"javascript:alert(1)", QString()},
        {"", QString()},
        {"not a link", QString()},
    };
    for (const auto& c : cases) {
        const QString got = LKURLUtil::checkAndProcessRawUrl(c.in);
        if (c.out.isNull())
            EXPECT_TRUE(got.isNull()) << c.in.toStdString() << " -> " << got.toStdString();
        else
            EXPECT_EQ(got, c.out) << c.in.toStdString();
    }
}

TEST(LKURLUtil, LocalTorrentFiles)
{
    QTemporaryDir dir;
    const QString file = dir.path() + "/my file.torrent";
    ASSERT_TRUE(writeFile(file, nonCanonicalTorrent()));
    QDir(dir.path()).mkdir("folder.torrent");
    ASSERT_TRUE(writeFile(dir.path() + "/upper.TORRENT", nonCanonicalTorrent()));

    EXPECT_EQ(LKURLUtil::checkAndProcessRawUrl("  file://" + QString(dir.path()).replace(" ", "%20") + "/my%20file.torrent"), file);
    EXPECT_EQ(LKURLUtil::checkAndProcessRawUrl(file), file);
    EXPECT_TRUE(LKURLUtil::checkAndProcessRawUrl("file://" + dir.path() + "/folder.torrent").isNull());
    EXPECT_TRUE(LKURLUtil::checkAndProcessRawUrl(dir.path() + "/missing.torrent").isNull());
    // the check wants the extension exactly; the record's own test takes any case
    EXPECT_TRUE(LKURLUtil::checkAndProcessRawUrl(dir.path() + "/upper.TORRENT").isNull());
    EXPECT_TRUE(LKURLUtil::isLocalTorrentFile(dir.path() + "/upper.TORRENT"));
    EXPECT_FALSE(LKURLUtil::isLocalTorrentFile(dir.path() + "/folder.torrent"));
    // escapes that are not UTF-8 give nothing
    EXPECT_TRUE(LKURLUtil::removeFileProtocol("file:///tmp/%FF.torrent").isNull());
    EXPECT_EQ(LKURLUtil::removeFileProtocol("file://localhost/tmp/a%20b"), "/tmp/a b");
    EXPECT_EQ(LKURLUtil::removeFileProtocol("FILE:///tmp/a"), "FILE:///tmp/a");
}

TEST(LKURLUtil, Ed2kPartsAndEncoding)
{
    const QString link = "ed2k://|file|MiXeD%20Case.avi|700|" + kHash32 + "|/";
    EXPECT_EQ(LKURLUtil::getEd2kComponent(link, 0, false), "MiXeD%20Case.avi");
    EXPECT_EQ(LKURLUtil::getEd2kComponent(link, 2, true), kHash32.toLower());
    EXPECT_EQ(LKURLUtil::getEd2kComponent(link, 1, false), "700");
    EXPECT_TRUE(LKURLUtil::getEd2kComponent(link, 9, false).isNull());
    EXPECT_TRUE(LKURLUtil::getEd2kComponent("http://x/", 0, false).isNull());

    EXPECT_EQ(LKURLUtil::urlEncode(" "), "%20");
    EXPECT_EQ(LKURLUtil::urlEncode("&"), "%26");
    EXPECT_EQ(LKURLUtil::urlEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(LKURLUtil::urlEncode("!*'();:@&=+$,/?%#[]"), "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    EXPECT_EQ(LKURLUtil::urlEncode(QString::fromUtf8("\xc3\xa9")), "%C3%A9");
}

TEST(LKURLUtil, MagnetHashesAgreeAcrossHexAndBase32)
{
    const QByteArray raw = QByteArray::fromHex("0123456789abcdef0123456789abcdef01234567");
    const QString b32 = Base32::encode(raw, true, false);
    EXPECT_EQ(LKURLUtil::magnetInfoHash("magnet:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567&dn=x"), b32);
    EXPECT_EQ(LKURLUtil::magnetInfoHash("magnet:?xt=urn:btih:" + b32.toUpper() + "&tr=y"), b32);
    EXPECT_EQ(LKURLUtil::magnetInfoHash("http://x/"), "");
}

TEST(LKCommonUtil, InfoHashCoversTheBytesAsTheFileHasThem)
{
    const QByteArray data = nonCanonicalTorrent();
    const QByteArray infoBytes("d4:name9:movie.mkv6:lengthi1234e12:piece lengthi16384e6:pieces20:ABCDEFGHIJKLMNOPQRSTe");
    ASSERT_TRUE(data.contains(infoBytes));
    const QString expected = Base32::encode(QCryptographicHash::hash(infoBytes, QCryptographicHash::Sha1), true, false);
    EXPECT_EQ(LKCommonUtil::getHashOfTorrentWithData(data), expected);
    EXPECT_EQ(expected.size(), 32);
    // re-encoding would sort the keys and give a hash no peer uses
    const QByteArray reencoded = Bencode::encode(*Bencode::decode(data)->find("info"));
    EXPECT_NE(reencoded, infoBytes);
    EXPECT_NE(Base32::encode(QCryptographicHash::hash(reencoded, QCryptographicHash::Sha1), true, false), expected);

    EXPECT_TRUE(LKCommonUtil::getHashOfTorrentWithData("d4:spam4:eggse").isNull());
    EXPECT_TRUE(LKCommonUtil::getHashOfTorrentWithData("garbage").isNull());
    EXPECT_TRUE(LKCommonUtil::getHashOfTorrentWithPath("/nonexistent.torrent").isNull());
}

TEST(LKURLUtil, MagnetFromTorrentFile)
{
    QTemporaryDir dir;
    const QString one = dir.path() + "/a.torrent";
    const QString multi = dir.path() + "/b.torrent";
    ASSERT_TRUE(writeFile(one, nonCanonicalTorrent()));
    ASSERT_TRUE(writeFile(multi, multiFileTorrent()));
    const QString hash = LKCommonUtil::getHashOfTorrentWithPath(one);
    // two tiers numbered from 0; the single "announce" key is not used
    EXPECT_EQ(LKURLUtil::makeMagnetURLFromTorrentFile(one),
              "magnet:?xt=urn:btih:" + hash + "&tr.0=http://t1.test/a&tr.1=http://t2.test/b");
    EXPECT_EQ(LKURLUtil::makeMagnetURLFromTorrentFile(multi),
              "magnet:?xt=urn:btih:" + LKCommonUtil::getHashOfTorrentWithPath(multi) + "&x.multifiles=true");
    EXPECT_EQ(LKURLUtil::makeMagnetURLFromTorrentFile(dir.path() + "/missing.torrent"), "");
}

TEST(LKURLUtil, OversizedTorrentFileIsNotRead)
{
    // a well-formed torrent just over the bound, its piece string left sparse on disk
    QTemporaryDir dir;
    const QString path = dir.path() + "/big.torrent";
    const qint64 pieces = LKCommonUtil::kMaxTorrentFileBytes;
    const QByteArray head = "d4:infod6:lengthi1e4:name1:a12:piece lengthi16384e6:pieces" + QByteArray::number(pieces) + ":";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(head);
    ASSERT_TRUE(f.resize(head.size() + pieces));
    ASSERT_TRUE(f.seek(head.size() + pieces));
    f.write("ee");
    f.close();
    ASSERT_GT(QFileInfo(path).size(), LKCommonUtil::kMaxTorrentFileBytes);

    EXPECT_TRUE(LKCommonUtil::readTorrentFile(path).isEmpty());
    EXPECT_TRUE(LKCommonUtil::getHashOfTorrentWithPath(path).isNull());
    EXPECT_EQ(LKURLUtil::makeMagnetURLFromTorrentFile(path), "");
}

TEST(LKCommonUtil, PasteboardTextsGiveTheirLinks)
{
    EXPECT_EQ(LKCommonUtil::obtainProcessedUrlsFromTexts({"http://a.test/1\nnot a link\nwww.b.test/2"}),
              "http://a.test/1\nhttp://www.b.test/2");
    EXPECT_EQ(LKCommonUtil::obtainProcessedUrlsFromTexts({"http://a.test/1", "http://a.test/1", "nothing"}),
              "http://a.test/1\nhttp://a.test/1");
    EXPECT_EQ(LKCommonUtil::obtainProcessedUrlsFromTexts({"nothing"}), "");
}

TEST(LKURLUtil, RedactedForLogDropsSecrets)
{
    EXPECT_EQ(LKURLUtil::redactedForLog("http://user:secret@host.test/p?token=abc#f"), "http://host.test/p");
    EXPECT_EQ(LKURLUtil::redactedForLog("nonsense user:pw@x?token=1"), "x");
}
