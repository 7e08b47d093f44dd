#pragma once
// Frame bodies (opcode and payload) of the messages an MLDonkey core sends, for feeding the P2P
// agent's parser in tests.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct CoreFile {
    qint32 id = 1;
    QStringList uids;
    QString name = QStringLiteral("file.bin");
    qint64 size = 1000;
    qint64 downloaded = 0;
    int state = 0;
    QString abortReason;
    QByteArray rate = "0.0";
    int subFiles = 0;
};

namespace CoreFrames {
QByteArray coreProtocol(qint32 version);
QByteArray console(const QByteArray& text);
QByteArray networkInfo();
QByteArray fileInfoPayload(const CoreFile& f);
QByteArray fileInfo(const CoreFile& f);
QByteArray fileList(const QList<CoreFile>& files);
QByteArray clientStats(qint32 tcpUp, qint32 tcpDown, qint32 udpUp, qint32 udpDown);
QByteArray uploaders(const QList<qint32>& ids);
QByteArray searchResult(const QString& name, const QString& uid, qint64 size, qint32 sources, bool done);
QByteArray noPayload(quint16 opcode);
} // namespace CoreFrames
