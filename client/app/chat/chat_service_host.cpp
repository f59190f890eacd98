// The host this device follows. Binding to a device makes this device a client of it:
// its own server stops (the next tick starts it again on the addresses a client keeps),
// the reachability starts unknown, and the threads load again from the new host.
#include "chat/chat_service.h"

namespace vq::app {

QCoro::Task<> ChatService::setRemoteHostDevice(qint64 vid, QString name, QString address,
                                               bool borrowed, QString pickedBy) {
    const QString trimmed = address.trimmed();
    const std::optional<QString> addr =
        trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    if (config_.remoteHostVid == vid && config_.remoteHost == addr &&
        config_.borrowedEngine == borrowed) {
        if (pickedBy == u"user" && config_.hostPickedBy != u"user") {
            config_.hostPickedBy = pickedBy;
            co_await saveConfig();
            if (isSelectableHostDevice(vid)) co_await putAccountAiHost(vid, true);
        }
        co_return;
    }
    config_.remoteHostVid = vid;
    config_.remoteHostName = name;
    config_.remoteHost = addr;
    config_.borrowedEngine = borrowed;
    config_.hostPickedBy = pickedBy;
    hostReachable_.reset();
    if (memberMount_) memberMount_->reset();
    log(QStringLiteral("chat §15 remote host := ") + QString::number(vid) + QStringLiteral(" (") +
        pickedBy + u')');
    co_await serving_.stopServer();
    co_await saveConfig();
    if (pickedBy == u"user" && isSelectableHostDevice(vid))
        detach([](ChatService* s, qint64 v) -> QCoro::Task<> {
            co_await s->putAccountAiHost(v, true);
        }(this, vid));
    co_await reloadFromHost();
    if (borrowed) {
        detach(
            [](ChatService* s) -> QCoro::Task<> { co_await s->ensureHostMemberDir(true); }(this));
        notifyListeners();
    }
}

QCoro::Task<> ChatService::setRemoteHost() {
    if (!config_.remoteHost && !config_.remoteHostVid) co_return;
    config_.remoteHostVid.reset();
    config_.remoteHostName.reset();
    config_.remoteHost.reset();
    config_.borrowedEngine = false;
    if (memberMount_) memberMount_->reset();
    config_.hostPickedBy.reset();
    hostReachable_.reset();
    co_await saveConfig();
    co_await reloadFromHost();
}

}  // namespace vq::app
