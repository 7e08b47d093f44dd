#pragma once
// A disk that is full for files that grow, while it lives: every write past a file's present
// size fails (RLIMIT_FSIZE, with SIGXFSZ ignored) as on a full disk.
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

class FullDisk {
public:
    // full for files larger than the largest of these
    explicit FullDisk(const QStringList& files)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &before_);
        qint64 largest = 0;
        for (const QString& f : files)
            largest = std::max(largest, QFileInfo(f).size());
        rlimit now = before_;
        now.rlim_cur = rlim_t(largest);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &now), 0);
    }
    ~FullDisk() { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before_), 0); }

private:
    rlimit before_{};
};
