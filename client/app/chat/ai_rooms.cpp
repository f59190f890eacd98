#include "chat/ai_rooms.h"

#include "chat/chat_service.h"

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
    service_._finishTurn(id);
}

void ServiceRooms::told() {
    emit service_.changed();
}

QCoro::Task<Json> ServiceRooms::roomCall(QString id, QString method, QString path,
                                         std::optional<Json> body) {
    return service_._threadCall(std::move(id), std::move(method), std::move(path), std::move(body));
}

const ChatAppCore* ServiceRooms::core() const {
    return service_.appCore();
}

QString ServiceRooms::storeDir() {
    return service_._dir();
}

qint64 ServiceRooms::now() const {
    return service_._now();
}

void ServiceRooms::log(const QString& line) const {
    service_.log(line);
}

void ServiceRooms::logFailure(const QString& what, const std::exception& e) const {
    service_.logFailure(what, e);
}

}  // namespace vq::app
