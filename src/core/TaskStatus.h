#pragma once
#include <QtGlobal>

// A transfer's status as stored; 10 to 998 read as init.
enum TaskStatus : qint64 {
    TaskStatusInit = 0,
    TaskStatusActive = 1,
    TaskStatusPause = 2,
    TaskStatusFinished = 3,
    TaskStatusPrepare = 4,
    TaskStatusPostProcess = 5,
    TaskStatusInQueue = 6,
    TaskStatusActiveAtLastQuit = 7,
    TaskStatusUnused = 8,
    TaskStatusUnused2 = 9,
    TaskStatusSearchResult = 999,
    TaskStatusError = 1000,          // failed, or login cancelled
    TaskStatusP2PAborted = 1005,     // the P2P core reports the file aborted
    TaskStatusFTPLoginNeeded = 1006,
    TaskStatusIllegalRedirect = 1008,
    TaskStatusHTTPLoginNeeded = 1009,
    TaskStatusTorrentUnreadable = 1011,
};

enum TaskType : qint32 {
    TaskTypeHttp = 1,
    TaskTypeEd2k = 2,
    TaskTypeBt = 3,
    TaskTypeHttps = 4,
    TaskTypeFtp = 5,
    TaskTypeOther = 999,
};
