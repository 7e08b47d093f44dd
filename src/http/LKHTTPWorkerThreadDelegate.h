#pragma once
// What a range worker asks of its operator. Every call comes on the worker's own thread.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

class LKHTTPWorkerThreadDelegate {
public:
    enum WriteResult : int { WriteDone = 0, WriteTransferGone = 1, WritePausing = 2 };
    enum ErrorAnswer : int { StopQuietly = -1, TryAgain = 0, TransferFailed = 1 };

    virtual ~LKHTTPWorkerThreadDelegate() = default;
    // Writes data at the file offset; sizeUnknownTaskFinished marks the last bytes of a transfer
    // of unknown length. A WriteTransferGone answer means nothing was written.
    virtual int writeWith(const QByteArray& data, qint64 offset, bool sizeUnknownTaskFinished) = 0;
    virtual void addToSpeedGovernor() = 0;
    virtual void removeFromSpeedGovernor(int thread) = 0;
    virtual void reportThreadSpeed(qint64 bytesPerSecond, int thread) = 0;
    // An attempt ended with this libcurl result: StopQuietly, TryAgain or TransferFailed.
    virtual int shouldStopAtError(int curlCode, int thread) = 0;
    // The server honoured the slot's range.
    virtual void threadStarted(int thread) = 0;
    virtual void updateProgressWith(int thread, qint64 bytes) = 0;
    // range: "location-length"
    virtual void notifyServerDoesntSupportRange(int thread, const QString& range) = 0;
    // The server sends the whole file: one stream of this length from now on.
    virtual void resetSize(qint64 length) = 0;
    virtual QString UserAgent() = 0;
};
