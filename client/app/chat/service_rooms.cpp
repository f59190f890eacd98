#include "chat/service_rooms.h"

#include "chat/chat_service.h"
#include "chat/shares/room_shares.h"

namespace vq::app {

ThreadPtr ServiceRooms::thread(const QString& id) const {
    return service_.findThread(id);
}

QList<ThreadPtr> ServiceRooms::rooms() const {
    return service_.roomThreads();
}

RoomStore& ServiceRooms::store() {
    return service_.store();
}

bool ServiceRooms::isGuestRoom(const QString& id) const {
    return service_.isGuestRoom(id);
}

bool ServiceRooms::isClient() const {
    return service_.isClient();
}

bool ServiceRooms::isBusy(const QString& id) const {
    return service_.isThreadBusy(id);
}

BusyLedger& ServiceRooms::turnLedger() {
    return service_.turnLedger();
}

void ServiceRooms::finishTurn(const QString& id) {
    service_.finishTurn(id);
}

void ServiceRooms::told() {
    emit service_.changed();
}

QCoro::Task<Json> ServiceRooms::roomCall(QString id, QString method, QString path,
                                         std::optional<Json> body) {
    return service_.threadCall(std::move(id), std::move(method), std::move(path), std::move(body));
}

std::optional<QString> ServiceRooms::roomMemberOf(qint64 vid, const QString& roomId) const {
    if (!service_.guestRoomAccessAllowed(vid, roomId)) return std::nullopt;
    const std::optional<QString> email = service_.guestSenderEmail(vid, roomId);
    if (!email || email->trimmed().isEmpty()) return std::nullopt;
    return email->trimmed();
}

const ChatAppCore* ServiceRooms::core() const {
    return service_.appCore();
}

QString ServiceRooms::storeDir() {
    return service_.storeFolder();
}

qint64 ServiceRooms::now() const {
    return service_.secsNow();
}

void ServiceRooms::log(const QString& line) const {
    service_.log(line);
}

void ServiceRooms::logFailure(const QString& what, const std::exception& e) const {
    service_.logFailure(what, e);
}

QList<ThreadPtr> ServiceRooms::threads() const {
    return service_.threads();
}

ThreadPtr ServiceRooms::current() const {
    return service_.currentThread();
}

QString ServiceRooms::newId() const {
    return service_.newId();
}

const ChatConfig& ServiceRooms::config() const {
    return service_.config();
}

QString ServiceRooms::engineLabel() const {
    return service_.engineLabel();
}

QString ServiceRooms::appSupportDir() const {
    return service_.appSupportDir();
}

bool ServiceRooms::isGuestStore() const {
    return service_.isGuestStore();
}

std::optional<QString> ServiceRooms::guestMemberRoot() const {
    return service_.guestMemberRoot();
}

bool ServiceRooms::publicHostAllowExec() const {
    return service_.publicHostAllowExec();
}

QString ServiceRooms::runScope() const {
    const std::optional<qint64> account = service_.guestStoreAccount();
    return account ? QStringLiteral("m") + QString::number(*account) : QString();
}

qint64 ServiceRooms::roomHostVidOf(const ChatThread& thread) const {
    return service_.roomHostVidOf(thread);
}

void ServiceRooms::setSetupHint(const QString& message) {
    service_.setSetupHint(message);
}

void ServiceRooms::logFailure(const QString& line) const {
    service_.logFailure(line);
}

BusyLedger& ServiceRooms::jobLedger() {
    return service_.jobLedger();
}

void ServiceRooms::detach(QCoro::Task<> task) {
    service_.detach(std::move(task));
}

QCoro::Task<Json> ServiceRooms::hostCall(QString method, QString path, std::optional<Json> body,
                                         std::optional<qint64> timeoutMs) {
    return service_.remoteCall(std::move(method), std::move(path), std::move(body), std::nullopt,
                               timeoutMs);
}

std::optional<QString> ServiceRooms::hostAddress() const {
    return service_.resolveHostAddress();
}

void ServiceRooms::takeHostThread(const Json& json) {
    service_.applyRemoteThread(json);
}

QHash<QString, QHash<QString, AiLiveMark>>& ServiceRooms::liveMarks() {
    return service_.liveMarks();
}

QList<AiLiveMark> ServiceRooms::liveMarksIn(const QString& roomId) const {
    return service_.aiLiveIn(roomId);
}

QCoro::Task<std::optional<QString>> ServiceRooms::myAiFolder() {
    return service_.myAiFolder();
}

QCoro::Task<std::optional<QString>> ServiceRooms::ensureRoomShare(ThreadPtr room) {
    return ensureRoomShareFolder(service_, std::move(room));
}

QCoro::Task<std::optional<QString>> ServiceRooms::ensureRoomFolder(ThreadPtr room) {
    return service_.folders().ensureMemberRoomFolder(std::move(room));
}

QCoro::Task<> ServiceRooms::flushRoomDirRename(ThreadPtr room) {
    return service_.flushPendingRoomDirRename(std::move(room));
}

QCoro::Task<> ServiceRooms::renameThread(QString id, QString title) {
    return service_.renameThread(std::move(id), std::move(title));
}

std::optional<QString> ServiceRooms::localRoomFolder(const QString& folder,
                                                     const QString& roomId) const {
    return service_.localRoomFolder(folder, roomId);
}

QString ServiceRooms::defaultGuestBotFolder(const QString& roomId) {
    return service_.members().guestBotFolder(roomId);
}

QCoro::Task<> ServiceRooms::pushGuestRoomOutputs(QString roomId) {
    return service_.guests().pushOutputs(std::move(roomId));
}

QCoro::Task<> ServiceRooms::storeUserMessage(TurnRequest request) {
    return service_.storeUserMessage(std::move(request));
}

}  // namespace vq::app
