#pragma once
// Writes small .torrent files for tests.
#include <QByteArray>
#include <QFile>
#include <QString>

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A single-file torrent whose info dictionary has its keys out of order, as some tools write them.
inline QByteArray nonCanonicalTorrent()
{
    return QByteArray("d8:announce14:http://t.test/"
                      "13:announce-listll16:http://t1.test/ael16:http://t2.test/bee"
                      "4:infod4:name9:movie.mkv6:lengthi1234e12:piece lengthi16384e6:pieces20:ABCDEFGHIJKLMNOPQRSTee");
}

inline QByteArray multiFileTorrent()
{
    return QByteArray("d4:infod5:filesld6:lengthi100e4:pathl1:aeed6:lengthi50e4:pathl1:beee"
                      "4:name6:folder12:piece lengthi16384e6:pieces20:ABCDEFGHIJKLMNOPQRSTee");
}
