// The account's AI host: which device of the account hosts its rooms and AI (kept by
// the coordination server), how this device follows it, claims it or publishes its
// user's own choice, and the labels the screens show about hosts.
//
//   hostPickedBy:  absent ──user choice, claim, old binding──▶ "user"  (stays until changed)
//                    └──────────── followed automatically ──────▶ "account"
// A device that holds its own rooms is never bound to the account's host here; a user's
// choice on this device wins over the account's.
#include <QDateTime>

#include "chat/chat_service.h"
#include "util/app_time.h"
#include "util/overlay_address.h"

namespace vq::app {

namespace {

constexpr qint64 kAiCapability = 8;
constexpr qint64 kPublishEveryMs = 120'000;

// Released at every exit of a pass, also when it throws.
struct Guard {
    explicit Guard(bool& flag) : flag_(flag) { flag_ = true; }
    ~Guard() { flag_ = false; }
    bool& flag_;
};

}  // namespace

std::optional<qint64> ChatService::accountAiHostVid() const {
    if (!core_) return std::nullopt;
    const auto own = core_->ownDevice();
    const auto list = core_->devices();
    if (!own && list.isEmpty()) return std::nullopt;
    if (own && own->aiHost) return ownVid();
    for (const auto& d : list)
        if (d.aiHost) return d.virtualId;
    return 0;
}

std::optional<QString> ChatService::accountAiHostLabel() const {
    const auto vid = accountAiHostVid();
    if (!vid || *vid == 0) return std::nullopt;
    if (*vid == ownVid()) return QStringLiteral("이 기기");
    for (const auto& d : core_->devices()) {
        if (d.virtualId != *vid) continue;
        return d.deviceName.isEmpty() ? QStringLiteral("device-") + QString::number(*vid)
                                      : d.deviceName;
    }
    return QStringLiteral("기기 #") + QString::number(*vid);
}

bool ChatService::isSelectableHostDevice(qint64 vid) const {
    if (vid != 0 && vid == ownVid()) return true;
    if (!core_) return false;
    for (const auto& d : core_->devices()) {
        if (d.virtualId != vid) continue;
        if (!d.sharedFromAccount) return true;
        return (d.sharedCapabilities & kAiCapability) != 0;
    }
    return false;
}

QCoro::Task<bool> ChatService::putAccountAiHost(qint64 vid, bool force) {
    const auto account = core_ ? core_->accountId() : std::nullopt;
    if (!account || !places_) co_return false;
    const qint64 now = time_.monotonicMs();
    if (!force && lastPublishedVid_ == vid && now - lastPublishedMs_ < kPublishEveryMs)
        co_return false;
    lastPublishedVid_ = vid;
    lastPublishedMs_ = now;
    ChatAppCore* core = core_;
    std::function<void(const QString&)> logLine = [core](const QString& line) {
        core->log(QStringLiteral("chat §15 ") + line);
    };
    auto setAccountAiHostTask = places_->setAccountAiHost(*account, vid, std::move(logLine));
    const bool ok = co_await std::move(setAccountAiHostTask);
    co_return ok;
}

QCoro::Task<bool> ChatService::claimAccountAiHost() {
    const qint64 own = ownVid();
    if (own == 0) co_return false;
    const bool ok = co_await putAccountAiHost(own, true);
    if (ok) {
        config_.hostPickedBy = QStringLiteral("user");
        co_await saveConfig();
        notifyListeners();
    }
    co_return ok;
}

QCoro::Task<> ChatService::syncAccountHost() {
    if (syncingHost_ || !boundAccount_ || !core_) co_return;
    const qint64 own = ownVid();
    const auto account = core_->accountId();
    if (own == 0 || !account) co_return;
    const auto known = accountAiHostVid();
    if (!known) co_return;
    const qint64 h = *known;
    Guard guard(syncingHost_);
    try {
        if (config_.remoteHostVid && !config_.hostPickedBy) {
            // Bound before the choice was recorded: it was the user's.
            config_.hostPickedBy = QStringLiteral("user");
            co_await saveConfig();
        }
        if (config_.remoteHostVid && config_.hostPickedBy == u"user") {
            const qint64 picked = *config_.remoteHostVid;
            if (picked != h && isSelectableHostDevice(picked)) co_await putAccountAiHost(picked);
            co_return;
        }
        if (!config_.remoteHostVid && !config_.remoteHost) {
            if (h == 0 && !claimAsked_) {
                claimAsked_ = true;
                std::optional<qint64> server;
                if (places_) server = co_await places_->fetchAccountAiHost(*account);
                if (server && *server == 0) co_await putAccountAiHost(own);
            }
            co_return;
        }
        if (hostRevokedNotice_) co_return;
        if (h == 0 || h == own || h == config_.remoteHostVid) co_return;
        std::optional<coordinator::RemoteDevice> target;
        for (const auto& d : core_->devices())
            if (d.virtualId == h) target = d;
        if (!target || target->sharedFromAccount || target->isMobileDevice()) co_return;
        const QString name = target->deviceName.isEmpty()
                                 ? QStringLiteral("device-") + QString::number(h)
                                 : target->deviceName;
        const QString address = target->overlayAddress();
        auto binding = setRemoteHostDevice(h, name, address, false, QStringLiteral("account"));
        co_await std::move(binding);
    } catch (const std::exception& e) {
        log(QStringLiteral("chat §15 host sync failed: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<bool> ChatService::reconcileHostAvailability() {
    if (!config_.remoteHostVid || !core_ || core_->devices().isEmpty()) co_return false;
    const qint64 vid = *config_.remoteHostVid;
    for (const auto& d : core_->devices()) {
        if (d.virtualId != vid) continue;
        if (!d.sharedFromAccount || (d.sharedCapabilities & kAiCapability) != 0) co_return false;
    }
    const QString stored = config_.remoteHostName.value_or(QString()).trimmed();
    const QString label = stored.isEmpty() ? QStringLiteral("이전 기기") : stored;
    co_await setRemoteHost();
    hostRevokedNotice_ =
        label + QStringLiteral("의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요.");
    notifyListeners();
    co_return true;
}

void ChatService::clearHostRevokedNotice() {
    hostRevokedNotice_.reset();
    notifyListeners();
}

std::optional<coordinator::RemoteDevice> ChatService::hostDevice() const {
    if (!config_.remoteHostVid || !core_) return std::nullopt;
    for (const auto& d : core_->devices())
        if (d.virtualId == *config_.remoteHostVid) return d;
    return std::nullopt;
}

std::optional<QString> ChatService::remoteHostDisplayAddress() const {
    if (hostDevice()) {
        const QString addr = overlayAddressFor(*config_.remoteHostVid);
        if (!addr.isEmpty()) return addr;
    }
    const QString host = config_.remoteHost.value_or(QString());
    if (!host.isEmpty() && host.count(u':') < 2) return host;
    return std::nullopt;
}

QString ChatService::remoteHostLabel() const {
    const QString name = config_.remoteHostName.value_or(QString());
    const QString addr = remoteHostDisplayAddress().value_or(QString());
    if (!name.isEmpty()) return addr.isEmpty() ? name : name + QStringLiteral(" (") + addr + u')';
    if (!addr.isEmpty()) return addr;
    if (config_.remoteHostVid)
        return QStringLiteral("기기 #") + QString::number(*config_.remoteHostVid);
    return QString();
}

QString ChatService::remoteHostRoomLabel() const {
    const QString name = config_.remoteHostName.value_or(QString());
    if (!name.isEmpty()) return name;
    if (config_.remoteHostVid)
        return QStringLiteral("기기 #") + QString::number(*config_.remoteHostVid);
    return QString();
}

QString ChatService::guestRoomHostLabel(const ChatThread& thread) const {
    const qint64 vid = roomHostVidOf(thread);
    if (const QString listed = deviceNameForVid(vid); !listed.isEmpty()) return listed;
    if (!thread.guestHostName.isEmpty()) return thread.guestHostName;
    if (const GuestRoomBinding* b = guests_.binding(thread.id); b && !b->hostName.isEmpty())
        return b->hostName;
    if (!thread.hostName.isEmpty()) return thread.hostName;
    if (vid != 0) return QStringLiteral("기기 #") + QString::number(vid);
    return QString();
}

QString ChatService::deviceNameForVid(qint64 vid) const {
    if (vid == 0 || !core_) return QString();
    if (vid == ownVid()) return core_->hostname();
    for (const auto& d : core_->devices())
        if (d.virtualId == vid) return d.deviceName;
    return QString();
}

QString ChatService::roomHostName(const ChatThread& thread) const {
    if (!thread.owner.isEmpty()) return thread.owner;
    const qint64 h = roomHostVidOf(thread);
    if (h == 0) return QString();
    if (h == ownVid()) return core_ ? core_->hostname() : QString();
    if (const QString listed = deviceNameForVid(h); !listed.isEmpty()) return listed;
    if (!thread.hostName.isEmpty()) return thread.hostName;
    if (const GuestRoomBinding* b = guests_.binding(thread.id); b && !b->hostName.isEmpty())
        return b->hostName;
    return QStringLiteral("device-") + QString::number(h);
}

bool ChatService::guestHostDownFor(const QString& id) const {
    const ThreadPtr t = findThread(id);
    return t && isGuestRoom(id) && t->guestHostDown;
}

QString ChatService::hostDownSinceText(qint64 since, qint64 now) {
    if (since <= 0) return QString();
    const QDateTime s = QDateTime::fromSecsSinceEpoch(since);
    const QDateTime n = QDateTime::fromSecsSinceEpoch(now);
    if (s.date() == n.date()) return s.toString(QStringLiteral("HH:mm"));
    return s.toString(QStringLiteral("MM/dd HH:mm"));
}

QString ChatService::removalHostLabel(const QString& name, const QString& deviceWord,
                                      const QString& email) {
    const QString e = email.trimmed();
    const qsizetype at = e.indexOf(u'@');
    const QString local = at > 0 ? e.left(at) : e;
    const QString n = name.trimmed();
    if (local.isEmpty()) return n;
    if (n.isEmpty()) return local;
    if (local.compare(n, Qt::CaseInsensitive) == 0) return local;
    return local + QStringLiteral(" · ") + deviceWord + n;
}

std::optional<QString> ChatService::removalOtherRoomTitle(bool blankPane,
                                                          const QStringList& removed,
                                                          const std::optional<QString>& currentId,
                                                          bool currentIsRoom,
                                                          const QString& currentTitle) {
    const QString title = currentTitle.trimmed();
    if (!currentId || blankPane || !currentIsRoom || !removed.contains(*currentId) ||
        title.isEmpty())
        return std::nullopt;
    return title;
}

}  // namespace vq::app
