// Guest stores: opening an account's store, and finding the store that holds a room
// among the open ones or in the member folders under the public host root.
#include "chat/members/guest_stores.h"

#include <QDir>
#include <QFileInfo>

#include "chat/chat_service.h"
#include "chat/folders/room_paths.h"
#include "chat/folders/root_prefs.h"

namespace vq::app {

using namespace rooms;

namespace {

// A room id that may name a file under a member folder: the store's own id shape, and
// nothing that could climb out of the folder.
bool roomIdNamesFile(const QString& id) {
    if (id.contains(u'/') || id.contains(u'\\') || id.contains(QStringLiteral(".."))) return false;
    return isValidThreadId(id);
}

// A regular file reached through no link on the way down from `base`.
bool plainFileUnder(const QString& base, const QStringList& parts) {
    QString path = base;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        path += u'/' + parts[i];
        const QFileInfo info(path);
        if (info.isSymLink()) return false;
        const bool last = i == parts.size() - 1;
        if (last ? !info.isFile() : !info.isDir()) return false;
    }
    return true;
}

}  // namespace

GuestStores::GuestStores(GuestStoreHooks hooks) : hooks_(std::move(hooks)) {}

GuestStores::~GuestStores() = default;

QCoro::Task<std::shared_ptr<ChatService>> GuestStores::open(qint64 accountId, bool allowExec,
                                                            QString email, QString memberRoot) {
    if (hooks_.isGuestStore() || accountId == 0 || memberRoot.isEmpty()) co_return {};
    const auto it = stores_.find(accountId);
    if (it != stores_.end() && it->second->guestMemberRoot() == memberRoot) {
        std::shared_ptr<ChatService> store = it->second;
        hooks_.setTerms(*store, email, allowExec);
        co_await store->ensureLoaded();
        co_return store;
    }
    std::shared_ptr<ChatService> store = hooks_.make(accountId, email, memberRoot);
    // In the map before the first await: a second request for the account meets it.
    stores_[accountId] = store;
    co_await store->loadConfig();
    hooks_.setTerms(*store, email, allowExec);
    co_await store->ensureLoaded();
    co_return store;
}

QList<std::shared_ptr<ChatService>> GuestStores::all() const {
    QList<std::shared_ptr<ChatService>> out;
    for (const auto& [account, store] : stores_) out.append(store);
    return out;
}

QCoro::Task<QList<GuestStores::Holder>> GuestStores::holders(QString roomId) {
    QList<Holder> out;
    // A copy: opening a store may replace an entry of the map.
    const auto opened = all();
    QStringList openRoots;
    for (const auto& store : opened) {
        co_await store->ensureLoaded();
        const QString root = store->guestMemberRoot().value_or(QString());
        if (!root.isEmpty()) openRoots << QFileInfo(root).canonicalFilePath();
        if (const ThreadPtr t = store->findThread(roomId); t && t->isRoom)
            out.append(Holder{store->guestStoreAccount(), store->guestOwnerEmail(), root, store});
    }
    if (!roomIdNamesFile(roomId)) co_return out;
    const QString root = hooks_.publicHostRoot();
    if (root.isEmpty() || !QFileInfo(root).isDir()) co_return out;
    const QFileInfoList entries = QDir(root).entryInfoList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    const QString file = roomId + QStringLiteral(".json");
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName().trimmed();
        if (entry.isSymLink() || !MemberFolder::isMemberDirName(name)) continue;
        if (!plainFileUnder(entry.absoluteFilePath(),
                            {QStringLiteral(".corvane"), QStringLiteral("chat"),
                             QStringLiteral("chat_threads"), file}))
            continue;
        // The folder of an open store is that store, which has said what it holds.
        if (openRoots.contains(entry.canonicalFilePath())) continue;
        out.append(Holder{hooks_.accountForEmail(name), name, entry.absoluteFilePath(), nullptr});
    }
    co_return out;
}

QCoro::Task<std::shared_ptr<ChatService>> GuestStores::holding(QString roomId,
                                                               std::optional<qint64> account) {
    if (roomId.isEmpty() || hooks_.isGuestStore() || hooks_.isClient()) co_return {};
    try {
        QList<Holder> found = co_await holders(roomId);
        if (account) {
            QList<Holder> of;
            for (const Holder& h : std::as_const(found))
                if (h.account == account) of.append(h);
            found = of;
        }
        if (found.isEmpty()) co_return {};
        if (found.size() > 1) {
            hooks_.log(QStringLiteral("R10 room ") + roomId + QStringLiteral(" is kept by ") +
                       QString::number(found.size()) +
                       QStringLiteral(" member stores — answered by none of them"));
            co_return {};
        }
        const Holder h = found.front();
        if (h.open) co_return h.open;
        // A member folder holds the room, but no grant names its account.
        if (!h.account) co_return {};
        auto opening = open(*h.account, hooks_.allowExec(), h.email, h.root);
        const std::shared_ptr<ChatService> store = co_await std::move(opening);
        if (!store) co_return {};
        const ThreadPtr t = store->findThread(roomId);
        co_return t && t->isRoom ? store : std::shared_ptr<ChatService>();
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("R10 room store lookup failed (") + roomId +
                   QStringLiteral("): ") + QString::fromUtf8(e.what()));
    }
    co_return {};
}

QCoro::Task<bool> GuestStores::keeps(QString roomId, std::optional<qint64> account) {
    if (roomId.isEmpty() || hooks_.isGuestStore() || hooks_.isClient()) co_return false;
    try {
        const QList<Holder> found = co_await holders(roomId);
        for (const Holder& h : found)
            if (!account || h.account == account) co_return true;
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("R10 room store lookup failed (") + roomId +
                   QStringLiteral("): ") + QString::fromUtf8(e.what()));
        co_return true;
    }
    co_return false;
}

QCoro::Task<bool> GuestStores::heldBesides(QString roomId, const ChatService* except) {
    if (roomId.isEmpty() || hooks_.isGuestStore() || hooks_.isClient()) co_return false;
    QString exceptRoot;
    if (except && except->guestMemberRoot())
        exceptRoot = QFileInfo(*except->guestMemberRoot()).canonicalFilePath();
    try {
        const QList<Holder> found = co_await holders(roomId);
        for (const Holder& h : found) {
            if (h.open && h.open.get() == except) continue;
            if (!exceptRoot.isEmpty() && QFileInfo(h.root).canonicalFilePath() == exceptRoot)
                continue;
            co_return true;
        }
    } catch (const std::exception& e) {
        hooks_.log(QStringLiteral("R10 room store lookup failed (") + roomId +
                   QStringLiteral("): ") + QString::fromUtf8(e.what()));
        // Unknown: taken as kept elsewhere, so nothing is stored over it.
        co_return true;
    }
    co_return false;
}

}  // namespace vq::app
