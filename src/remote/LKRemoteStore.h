#pragma once
// The folder all hosts share, as the agent sees it: list, upload in update mode with a revision,
// delete, download. The shared-folder store below is one; a cloud service's client is another.
#include <QList>
#include <QString>
#include <optional>

class LKRemoteStore {
public:
    struct Entry {
        QString name;
        QString rev;
        double modified = 0; // seconds since 2001, the store's clock
        bool isFolder = false;
    };
    enum class Upload { Ok, Conflict, Failed };

    virtual ~LKRemoteStore() = default;
    // The root's entries; none when the store cannot be listed.
    virtual std::optional<QList<Entry>> list() = 0;
    // Replaces name only while its revision is parentRev (empty: only when it does not exist);
    // Conflict otherwise. On Ok, the new revision and time.
    virtual Upload upload(const QString& localPath, const QString& name, const QString& parentRev, QString* newRev,
                          double* modified) = 0;
    // true also when there is no such file
    virtual bool remove(const QString& name) = 0;
    // Copies name into localPath (atomically).
    virtual bool download(const QString& name, const QString& localPath, qint64 maxBytes) = 0;
};

// A folder of this machine's file system that a synchronising tool or a network share keeps in
// step with the other hosts. Files are written under a temporary name and renamed.
class LKSharedFolderStore : public LKRemoteStore {
public:
    explicit LKSharedFolderStore(QString folder) : folder_(std::move(folder)) {}
    std::optional<QList<Entry>> list() override;
    Upload upload(const QString& localPath, const QString& name, const QString& parentRev, QString* newRev,
                  double* modified) override;
    bool remove(const QString& name) override;
    bool download(const QString& name, const QString& localPath, qint64 maxBytes) override;
    QString folder() const { return folder_; }

private:
    QString folder_;
};
