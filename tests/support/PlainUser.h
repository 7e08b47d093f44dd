#pragma once
// A folder of its own that the test may make read-only for the code under test. Root writes any
// file whatever its mode, so under root the folder is given to another user and the test acts as
// that user (seteuid) while asPlainUser() is held; otherwise the test's own user does.
#include <QDir>
#include <QDirIterator>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

class PlainUserFolder {
public:
    static constexpr uid_t kOther = 65534;

    PlainUserFolder() : dir_(QDir::tempPath() + QStringLiteral("/larkspan-plain-XXXXXX")) {}
    QString path() const { return dir_.path(); }

    // Gives everything below the folder to the other user (under root), before the code under
    // test runs.
    void handOver()
    {
        if (::geteuid() != 0)
            return;
        EXPECT_EQ(::chown(QFile::encodeName(path()).constData(), kOther, kOther), 0);
        QDirIterator it(path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            EXPECT_EQ(::lchown(QFile::encodeName(it.next()).constData(), kOther, kOther), 0);
    }

    // While it lives, the process acts as the folder's owner (handOver() first).
    class Scope {
    public:
        explicit Scope(PlainUserFolder& f) : f_(f)
        {
            if (::geteuid() == 0) {
                EXPECT_EQ(::setegid(kOther), 0);
                EXPECT_EQ(::seteuid(kOther), 0);
                f_.playing_ = true;
            }
        }
        ~Scope()
        {
            if (f_.playing_) {
                EXPECT_EQ(::seteuid(0), 0);
                EXPECT_EQ(::setegid(0), 0);
                f_.playing_ = false;
            }
        }

    private:
        PlainUserFolder& f_;
    };
    Scope asPlainUser() { return Scope(*this); }

    ~PlainUserFolder()
    {
        // the temporary folder removes itself only when it may write its folders
        QDirIterator it(path(), QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        ::chmod(QFile::encodeName(path()).constData(), 0700);
        while (it.hasNext())
            ::chmod(QFile::encodeName(it.next()).constData(), 0700);
    }

private:
    QTemporaryDir dir_;
    bool playing_ = false;
};
