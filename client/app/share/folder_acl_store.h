#pragma once
// Which accounts may open which of this device's shares, and which single files inside
// a share each account was granted: "folder_acl.json" in the application directory,
// handed to the core library (which serves the shares) as part of the folder-access
// message. Shares are named by their share name, as the core library's tables are.
//
// The file is read once per store before anything reads or changes it: a save from a
// store that has not read its file would replace the file with a partial state. One
// store a root (AppServices), handed to whoever reads or changes the grants.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>
#include <set>

namespace vq::app {

class FolderAclStore {
  public:
    using Json = nlohmann::ordered_json;
    using Accounts = std::set<qint64>;
    using Keys = std::set<QString>;

    // An account id no account has: every member folder is open to it beside its
    // member, which marks the share as a member folder (folder_access.h).
    static constexpr qint64 kEveryMember = 4294967295LL;

    // Reads the file the first time it is called on this store; later calls return at
    // once. Reading does not wait on anything, so no caller sees a half-read store.
    void load();
    bool loaded() const { return loaded_; }
    qint64 revision() const { return revision_; }

    // The accounts of a share (empty for a share the store does not hold).
    Accounts allowed(const QString& share) const;
    // Replaces the share's accounts; an empty set removes the share. Always a change.
    void setAllowed(const QString& share, const Accounts& accounts);
    // Grants one file of a share to an account.
    void addFile(const QString& share, qint64 account, const QString& relativePath);
    // Withdraws files (by key) from an account.
    void removeFiles(qint64 account, const QList<QString>& keys);

    static QString normalizeRel(const QString& relativePath);
    static QString fileKey(const QString& share, const QString& relativePath);

    // [{"share", "accounts"}] and [{"account", "paths"}], in insertion order.
    Json aclPayload() const;
    Json fileAclPayload() const;
    // The shares open to kEveryMember, in insertion order.
    QList<QString> memberFolders() const;

    // The file's contents as load() reads them: the current form {"shares", "files"} and
    // the older one with the share map at the top. Reads as far as it can.
    struct Parsed {
        QList<QPair<QString, Accounts>> shares;
        QList<QPair<qint64, Keys>> files;
    };
    static Parsed parse(const QByteArray& bytes);

  private:
    void save();
    QString path() const;

    bool loaded_ = false;
    qint64 revision_ = 0;
    QList<QPair<QString, Accounts>> shares_;
    QList<QPair<qint64, Keys>> files_;
};

}  // namespace vq::app
