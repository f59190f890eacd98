#pragma once
// GuestStores: a public host keeps the rooms of each other account in a store of its
// own, a further ChatService whose files live in that account's member folder under the
// public host root ("<root>/<e-mail>/.corvane/chat"). The owner's store holds them, one
// per account; the same account under another member folder gets a new store. They go
// with the owner, after its own work has ended.
//
// The member reaches its folder through the share server too, which keeps it from
// changing ".corvane" (the folder access marks it kept), as the guard keeps its turns
// out: the records there come from this host's routes.
#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace vq::app {

class ChatService;

struct GuestStoreHooks {
    // Whether the owner is itself a guest store (it holds none) or follows a host.
    std::function<bool()> isGuestStore;
    std::function<bool()> isClient;
    // A new store of the account, wired as the owner is, not loaded yet; a store's
    // owner e-mail and exec setting set (again) before it loads.
    std::function<std::shared_ptr<ChatService>(qint64 account, QString email, QString memberRoot)>
        make;
    std::function<void(ChatService&, QString email, bool allowExec)> setTerms;
    // The public host root, the account a member folder's e-mail was granted to, and
    // whether the owner lets guests' turns run commands.
    std::function<QString()> publicHostRoot;
    std::function<std::optional<qint64>(const QString&)> accountForEmail;
    std::function<bool()> allowExec;
    std::function<void(const QString&)> log;
};

class GuestStores {
  public:
    explicit GuestStores(GuestStoreHooks hooks);
    ~GuestStores();

    // The store of `accountId` rooted at `memberRoot` (none on a guest store itself).
    QCoro::Task<std::shared_ptr<ChatService>> open(qint64 accountId, bool allowExec, QString email,
                                                   QString memberRoot);
    // The store holding a room: an open one, else one whose member folder has the room's
    // file; none when no store does, and none when more than one does (no member's copy
    // stands in for another's room). With `account`, only that account's store counts.
    QCoro::Task<std::shared_ptr<ChatService>> holding(QString roomId,
                                                      std::optional<qint64> account = {});
    // Whether any store holds the room (of `account`, when given); true when unsure.
    QCoro::Task<bool> keeps(QString roomId, std::optional<qint64> account = {});
    // Whether a store other than `except` holds the room (open, or its file in a member
    // folder): a member's store takes no room under an id another store keeps.
    QCoro::Task<bool> heldBesides(QString roomId, const ChatService* except);
    // In account order.
    QList<std::shared_ptr<ChatService>> all() const;
    bool isOpen(qint64 account) const { return stores_.count(account) > 0; }

  private:
    // A store that holds a room: open, or a member folder with the room's file.
    struct Holder {
        std::optional<qint64> account;
        QString email, root;
        std::shared_ptr<ChatService> open;
    };
    QCoro::Task<QList<Holder>> holders(QString roomId);

    GuestStoreHooks hooks_;
    std::map<qint64, std::shared_ptr<ChatService>> stores_;
};

}  // namespace vq::app
