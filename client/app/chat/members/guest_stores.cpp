// Guest stores: a public host keeps the rooms of each other account in a store of its
// own, a further ChatService whose files live in that account's member folder under the
// public host root ("<root>/<e-mail>/.corvane/chat"). The main service owns them, one
// per account; the same account under another member folder gets a new store.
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

QCoro::Task<std::shared_ptr<ChatService>> ChatService::guestStore(qint64 accountId, bool allowExec,
                                                                  QString email,
                                                                  QString memberRoot) {
    if (guestStore_ || accountId == 0 || memberRoot.isEmpty()) co_return {};
    const auto it = guestStores_.find(accountId);
    if (it != guestStores_.end() && it->second->guestStoreRoot_ == memberRoot) {
        std::shared_ptr<ChatService> store = it->second;
        store->config_.publicHostAllowExec = allowExec;
        store->guestEmail_ = email.trimmed();
        co_await store->ensureLoaded();
        co_return store;
    }
    auto store = std::make_shared<ChatService>(time_, opt_);
    store->guestStore_ = true;
    store->boundAccount_ = accountId;
    store->guestStoreRoot_ = memberRoot;
    store->guestEmail_ = email.trimmed();
    store->wire(core_, nullptr, nullptr, ai_);
    store->setHooks(hooks_ == &noHooks_ ? nullptr : hooks_);
    store->places_ = places_;
    // In the map before the first await: a second request for the account meets it.
    guestStores_[accountId] = store;
    if (!guestStoreOpen_)
        guestStoreOpen_ = [this](qint64 account) { return guestStores_.count(account) > 0; };
    co_await store->loadConfig();
    store->config_.publicHostAllowExec = allowExec;
    co_await store->ensureLoaded();
    co_return store;
}

QList<std::shared_ptr<ChatService>> ChatService::guestStores() const {
    QList<std::shared_ptr<ChatService>> out;
    for (const auto& [account, store] : guestStores_) out.append(store);
    return out;
}

QCoro::Task<std::shared_ptr<ChatService>> ChatService::guestStoreHoldingRoom(QString roomId) {
    if (roomId.isEmpty() || guestStore_ || isClient()) co_return {};
    try {
        // A copy: opening a store may replace an entry of the map.
        const auto open = guestStores();
        for (const auto& store : open) {
            co_await store->ensureLoaded();
            if (const ThreadPtr t = store->findThread(roomId); t && t->isRoom) co_return store;
        }
        if (!roomIdNamesFile(roomId)) co_return {};
        const QString root = publicHostRoot().current();
        const QFileInfo rootInfo(root);
        if (root.isEmpty() || !rootInfo.isDir()) co_return {};
        const QFileInfoList entries = QDir(root).entryInfoList(
            QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
        for (const QFileInfo& entry : entries) {
            const QString name = entry.fileName().trimmed();
            if (entry.isSymLink() || !MemberFolder::isMemberDirName(name)) continue;
            const QString file = roomId + QStringLiteral(".json");
            if (!plainFileUnder(entry.absoluteFilePath(),
                                {QStringLiteral(".corvane"), QStringLiteral("chat"),
                                 QStringLiteral("chat_threads"), file}))
                continue;
            const std::optional<qint64> account = accountForGranteeEmail(name);
            if (!account) co_return {};
            auto guestStoreTask =
                guestStore(*account, publicHostAllowExec(), name, entry.absoluteFilePath());
            const std::shared_ptr<ChatService> store = co_await std::move(guestStoreTask);
            if (!store) co_return {};
            const ThreadPtr t = store->findThread(roomId);
            co_return t && t->isRoom ? store : std::shared_ptr<ChatService>();
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("R10 room store lookup failed (") + roomId + QStringLiteral("): ") +
            QString::fromUtf8(e.what()));
    }
    co_return {};
}

}  // namespace vq::app
