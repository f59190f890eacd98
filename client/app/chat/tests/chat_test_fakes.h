#pragma once
// Stand-ins for the chat service's neighbours in tests: an app core whose fields a test
// sets, an AI that only records what it was asked, a share core in memory, and a
// temporary application directory.
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <ostream>
#include <set>

#include "chat/chat_seams.h"
#include "chat/chat_service.h"
#include "chat/shares/share_core.h"
#include "chat/turn_rooms.h"
#include "qt_testutil.h"
#include "util/overlay_address.h"

namespace vq::app {

// How a failed expectation names a refusal: a long line by its start and its length.
inline void PrintTo(const PostRefusal& r, std::ostream* os) {
    *os << r.status << " \"" << r.said.left(120).toStdString() << '"';
    if (r.said.size() > 120) *os << " (" << r.said.size() << " characters)";
}

}  // namespace vq::app

namespace vq::test {

// A fixture's own hand on a stored record, to arrange a state that the product reaches
// only by longer paths (the product changes records through their store alone).
inline vq::app::ChatThread& arrange(const vq::app::ThreadPtr& thread) {
    return const_cast<vq::app::ChatThread&>(*thread);
}

// A grant this device gave to the device `vid` (named by its overlay address).
inline app::coordinator::DeviceShareGrant shareGrantTo(qint64 vid, qint64 caps, qint64 account,
                                                       const QString& email) {
    app::coordinator::DeviceShareGrant g;
    g.granteeIpv4 = app::overlayAddressFor(vid);
    g.capabilities = caps;
    g.granteeAccountId = account;
    g.granteeEmail = email;
    return g;
}

// A device of the list; `sharedFrom` names the account of a device of another account.
inline app::coordinator::RemoteDevice listedDevice(qint64 vid, std::optional<qint64> sharedFrom) {
    app::coordinator::RemoteDevice d;
    d.virtualId = vid;
    d.sharedFromAccount = sharedFrom;
    return d;
}

// A named device of the list, seen 10 s ago; `account` names the account of a device of
// another account.
inline app::coordinator::RemoteDevice namedDevice(qint64 vid, const QString& name,
                                                  std::optional<qint64> account = std::nullopt) {
    app::coordinator::RemoteDevice d = listedDevice(vid, account);
    d.deviceName = name;
    d.lastSeenAgoSecs = 10;
    return d;
}

class FakeChatCore final : public app::ChatAppCore {
  public:
    std::optional<qint64> vidValue = 5;
    std::optional<qint64> accountValue = 42;
    QString emailValue = QStringLiteral("owner@example.test");
    QString hostnameValue = QStringLiteral("mac-a");
    std::optional<app::coordinator::RemoteDevice> own;
    QList<app::coordinator::RemoteDevice> others;
    AppLang lang = AppLang::en;
    QStringList lines;
    // Where the lines go besides `lines` (the app's own log, for a test of what it keeps).
    std::function<void(const QString&)> alsoLog;
    QStringList talkDeleted;

    std::optional<qint64> vid() const override { return vidValue; }
    std::optional<qint64> accountId() const override { return accountValue; }
    QString email() const override { return emailValue; }
    QString hostname() const override { return hostnameValue; }
    std::optional<app::coordinator::RemoteDevice> ownDevice() const override { return own; }
    QList<app::coordinator::RemoteDevice> devices() const override { return others; }
    AppLang language() const override { return lang; }
    void log(const QString& line) override {
        lines.append(line);
        if (alsoLog) alsoLog(line);
    }
    QCoro::Task<> talkRoomDeleted(QString id) override {
        talkDeleted.append(id);
        co_return;
    }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }
    // What the coordination server lists as the account's joined rooms (none: no answer).
    std::optional<QList<app::JoinedRoomRef>> joined;
    QCoro::Task<std::optional<QList<app::JoinedRoomRef>>> fetchJoinedRooms(qint64) override {
        co_return joined;
    }
    // A fetch of the device list: counted, and what `onRefresh` changes is the new list.
    int refreshes = 0;
    std::function<void(FakeChatCore&)> onRefresh;
    QCoro::Task<bool> refreshDevices() override {
        ++refreshes;
        if (onRefresh) onRefresh(*this);
        co_return true;
    }

    bool logged(const QString& part) const {
        for (const auto& l : lines)
            if (l.contains(part)) return true;
        return false;
    }
};

// An AI that answers nothing: it records the turns it was asked for and stores the
// user message as the turn would.
class RecordingAi final : public app::ChatAiPort {
  public:
    QList<app::TurnRequest> turns;
    QCoro::Task<> runTurn(app::TurnRooms& rooms, app::TurnRequest request) override {
        turns.append(request);
        auto storeUserMessageTask = rooms.storeUserMessage(std::move(request));
        co_await std::move(storeUserMessageTask);
    }
    void dropResident(app::TurnRooms&, const QString&, bool) override {}
    void dropAllResident(bool) override {}
    void cancelAllAiQueries() override {}
    void dropAllSessions() override {}
    void startJobWatchers(app::TurnRooms&) override {}
    QString lowMemoryNotice() const override { return {}; }
};

// A share core held in memory: the device's shares, the folder access lists and per-file
// grants, the room share registry; `onRefresh` hears each refresh of the share list.
class MemoryShares final : public app::ChatShareCore {
  public:
    QList<app::LocalFolderShare> list;
    QStringList removed;
    std::map<QString, std::set<qint64>> allowed;
    std::map<qint64, std::set<QString>> files;
    std::map<QString, app::RoomShareEntry> registry;
    qint64 revision = 0;
    int pushes = 0;
    QList<qint64> invited;  // accounts a token was redeemed for
    std::function<void()> onRefresh;

    QList<app::LocalFolderShare> shares() const override { return list; }
    QCoro::Task<> refreshShares() override {
        if (onRefresh) onRefresh();
        co_return;
    }
    QCoro::Task<> registerShare(QString path, QString origin) override {
        for (auto& s : list)
            if (s.path == path) {
                s.origin = origin;
                co_return;
            }
        list.append({QString(), path, false, origin});
        co_return;
    }
    QCoro::Task<> removeShare(QString path) override {
        removed << path;
        list.removeIf([&](const app::LocalFolderShare& s) { return s.path == path; });
        co_return;
    }
    void loadAcl() override {}
    std::set<qint64> allowedAccounts(const QString& share) const override {
        auto it = allowed.find(share);
        return it == allowed.end() ? std::set<qint64>() : it->second;
    }
    void clearAllowed(const QString& share) override { allowed.erase(share); }
    void addFileGrant(const QString& share, qint64 account, const QString& rel) override {
        files[account].insert(fileKey(share, rel));
    }
    void removeFileGrants(qint64 account, const QList<QString>& keys) override {
        for (const auto& k : keys) files[account].erase(k);
    }
    QString fileKey(const QString& share, const QString& rel) const override {
        return share + "/" + rel;
    }
    QCoro::Task<> pushFolderAcl() override {
        ++pushes;
        co_return;
    }
    std::optional<app::RoomShareEntry> roomShare(const QString& name) const override {
        auto it = registry.find(name);
        if (it == registry.end()) return std::nullopt;
        return it->second;
    }
    bool setRoomShare(const QString& name, const app::RoomShareEntry& entry) override {
        auto it = registry.find(name);
        if (it != registry.end() && it->second == entry) return false;
        registry[name] = entry;
        ++revision;
        return true;
    }
    qint64 roomShareRevision() const override { return revision; }
    QCoro::Task<std::optional<QString>> issueRoomInviteToken(qint64, qint64, qint64,
                                                             QString) override {
        co_return QString("tok");
    }
    QCoro::Task<bool> redeemRoomInviteToken(qint64 account, QString) override {
        invited << account;
        co_return true;
    }
};

}  // namespace vq::test
