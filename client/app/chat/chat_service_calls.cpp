// Calls to a room host: the one HTTP operation every host call of the service goes
// through, how the host is chosen, and whether the configured host answers.
#include <functional>

#include "chat/chat_service.h"
#include "util/overlay_address.h"

namespace vq::app {

QCoro::Task<QByteArray> ChatService::remoteBytes(QString method, QString path,
                                                 std::optional<Json> body,
                                                 std::optional<QString> dial,
                                                 std::optional<qint64> timeoutMs) {
    const std::optional<QString> host = dial ? dial : resolveHostAddress();
    if (!host || host->isEmpty())
        throw HostCallError(HostCallError::Kind::noAddress, QString::fromUtf8(kNoHostAddress.ko));
    const bool configuredHost = !dial.has_value();
    const QString authority = hostAuthority9820(*host);
    const QString url = QStringLiteral("http://") + authority + path;
    std::optional<QByteArray> bytes;
    if (body)
        bytes =
            QByteArray::fromStdString(body->dump(-1, ' ', false, Json::error_handler_t::replace));

    const std::function<void(int)> onHead = [this, configuredHost, method, path](int status) {
        if (configuredHost) setHostReachable(true);
        log(QStringLiteral("remoteCall ") + method + u' ' + path + QStringLiteral(" -> ") +
            QString::number(status));
    };
    HostHttpAnswer answer;
    try {
        auto exchange = hostHttpExchange(time_, method.toUtf8(), url, bytes,
                                         timeoutMs.value_or(kHostCallDefaultMs), onHead, &calls_);
        answer = co_await std::move(exchange);
    } catch (const HostCallError& e) {
        if (e.kind() == HostCallError::Kind::transport) {
            if (configuredHost) setHostReachable(false);
            log(QStringLiteral("remoteCall ") + method + QStringLiteral(" http://") + authority +
                path + QStringLiteral(" FAILED: ") + QString::fromUtf8(e.what()));
        }
        throw;
    }
    if (answer.status != 200)
        throw RemoteHttpException(answer.status, QString::fromUtf8(answer.body).trimmed());
    co_return std::move(answer.body);
}

QCoro::Task<Json> ChatService::remoteCall(QString method, QString path, std::optional<Json> body,
                                          std::optional<QString> dial,
                                          std::optional<qint64> timeoutMs) {
    auto call = remoteBytes(std::move(method), std::move(path), std::move(body), std::move(dial),
                            timeoutMs);
    const QByteArray bytes = co_await std::move(call);
    co_return readHostAnswer(bytes);
}

QCoro::Task<Json> ChatService::threadCall(QString id, QString method, QString path,
                                          std::optional<Json> body,
                                          std::optional<qint64> timeoutMs) {
    auto remoteCallTask = remoteCall(method, path, std::move(body), roomDialAddress(id), timeoutMs);
    co_return co_await std::move(remoteCallTask);
}

std::optional<QString> ChatService::resolveHostAddress() const {
    if (config_.remoteHostVid) return ulaForVid(*config_.remoteHostVid);
    return config_.remoteHost;
}

std::optional<QString> ChatService::roomDialAddress(const QString& id) const {
    if (auto t = findRoom(id)) {
        const qint64 hostVid = roomHostVidOf(*t);
        if (hostVid != 0 && hostVid != ownVid()) return ulaForVid(hostVid);
    }
    if (const auto* b = guests_.binding(id)) return ulaForVid(b->hostVid);
    return std::nullopt;
}

qint64 ChatService::roomHostVidOf(const ChatThread& thread) const {
    if (thread.hostVid != 0) return thread.hostVid;
    if (const auto* b = guests_.binding(thread.id)) return b->hostVid;
    return 0;
}

void ChatService::setHostReachable(bool reachable) {
    if (hostReachable_ == reachable) return;
    hostReachable_ = reachable;
    notifyListeners();
}

bool ChatService::isClient() const {
    return (config_.remoteHostVid.has_value() || config_.remoteHost.has_value()) &&
           !config_.borrowedEngine;
}

}  // namespace vq::app
