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
    // madeProgress: the attempt brought bytes beyond any the worker had before; serverBusy: the
    // server answered 503 or 429.
    virtual int shouldStopAtError(int curlCode, int thread, bool madeProgress, bool serverBusy) = 0;
    // The server honoured the slot's range.
    virtual void threadStarted(int thread) = 0;
    virtual void updateProgressWith(int thread, qint64 bytes) = 0;
    // range: "location-length"
    virtual void notifyServerDoesntSupportRange(int thread, const QString& range) = 0;
    // The server sends the whole file: one stream of this length from now on. Answers false when
    // refused: a transfer, or an answer other than the first of a new single stream
    // (mayChangeLength), whose length differs from the known one.
    virtual bool resetSize(qint64 length, bool mayChangeLength) = 0;
    // A transfer of unknown length starts its body again from byte 0: the file is emptied.
    virtual void restartUnknownLength() = 0;
    // Bytes are arriving: the no-progress bound starts again.
    virtual void noteProgress() = 0;
    virtual bool noProgressBoundPassed() = 0;
    // The worker's range keeps failing: it waits for another worker of the transfer to end.
    // False when no other worker runs (the range stays with this one).
    virtual bool parkRange(int thread, qint64 location, qint64 length) = 0;
    // The only worker left keeps failing on ranges: the transfer becomes one stream over the
    // whole file from 0. Answers its length, or 0 when it cannot.
    virtual qint64 becomeOneStream(int thread) = 0;
    // The server's file is not the one the transfer began (other validators, another length):
    // nothing more of it is written, and the transfer starts over from byte 0.
    virtual void fileChanged(int thread, const QString& why) = 0;
    virtual QString userAgent() = 0;
};
