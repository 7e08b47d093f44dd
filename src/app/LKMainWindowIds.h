#pragma once
// The ids the main window's parts share: its panels and the tags of its transfer commands.

enum PanelID : int {
    PanelAll = 101,
    PanelDownloading = 102,
    PanelFinished = 104,
    PanelSearch = 105,
    PanelRemote = 106,
};

// Tags of the transfer commands; the list's context menu carries them plus kContextTagOffset.
enum TransferMenuTag : int {
    TagPause = 3001,
    TagOpen = 3002,
    TagRemove = 3003,
    TagRemoveOther = 3004,
    TagCopy = 3005,
    TagResumeAll = 3006,
    TagPauseAll = 3007,
    TagResumeAll2 = 3008,
    TagPauseAll2 = 3009,
    TagResume = 3010,
    TagReportBroken = 3011,
    TagRemoveAllFinished = 3012,
    TagRemoveAll = 3013,
    TagReveal = 3020,
    TagRename = 3021,
};
inline constexpr int kContextTagOffset = 10000;

inline int reducedTag(int tag) { return tag > kContextTagOffset ? tag - kContextTagOffset : tag; }
