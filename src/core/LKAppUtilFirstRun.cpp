#include "core/LKAppUtil.h"

#include "core/LKDefaultsKeys.h"
#include "core/LKPathUtil.h"
#include "platform/Defaults.h"

#include <QDir>
#include <QFileInfo>

namespace K = LKDefaultsKey;

bool LKAppUtil::firstRun()
{
    Defaults& d = Defaults::standard();
    if (d.boolForKey(K::FirstRunDone))
        return false;
    // A first run that never reached its main window left the key false beside the store it made.
    if (!d.hasKey(K::FirstRunDone) && QFileInfo::exists(LKPathUtil::tasksSqliteFile())) {
        // a program that ran before the marker existed: not a first run
        d.setBool(true, K::FirstRunDone);
        d.synchronize();
        return false;
    }
    loadDefaults(false);
    QDir().mkpath(LKPathUtil::appHomeFolder());
    QDir(LKPathUtil::iconFolder()).removeRecursively();
    QDir().mkpath(LKPathUtil::iconFolder());
    QDir().mkpath(LKPathUtil::tmpFolder());
    setAsDefaultMagnetApp();
    setAsDefaultTorrentApp();
    setAsDefaultEd2kApp();
    d.setBool(false, K::FirstRunDone);
    d.synchronize();
    return true;
}

void LKAppUtil::markFirstRunDone()
{
    Defaults& d = Defaults::standard();
    d.setBool(true, K::FirstRunDone);
    d.synchronize();
}
