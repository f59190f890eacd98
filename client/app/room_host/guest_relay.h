#pragma once
// Rooms this device only follows as a guest: their real host is another device, so the
// room routes about them are passed on to it (with "relay=1", so a request never goes
// round twice), and a host that cannot be reached is stood in for by the copy kept here
// where that copy answers the question (reading the room, watching it).
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/host_calls.h"  // kRelayFailed, the start of a relay's error
#include "room_host/room_routes.h"

namespace vq::app {

class ChatService;

// The routes passed on to a guest room's real host.
bool isRelayedRoute(const QString& path);

// The refusal of a request that already came through a relay.
inline constexpr const char* kRelayLoop =
    "게스트 방 릴레이 루프 — 양쪽 기기의 방 바인딩을 확인하세요";
// How long a relayed long-poll may wait for the host's answer (the host holds it 25 s).
inline constexpr qint64 kRelayWatchMs = 35'000;

// The query a relayed request carries: the request's own (decoded and encoded again, so
// nothing the caller sent can split it) with "relay=1" in place of any "relay" it had.
QByteArray relayedQuery(const RoomRequest& request);

// Passes a request about the guest room `id` of `store` to the room's host and answers
// what came back; none when the request is not one to pass on (no guest room of the
// store, a route that is not relayed). The host takes a relayed request as this
// device's, so only `ownCaller`s (this device, this account's devices) are passed on;
// others are refused.
QCoro::Task<std::optional<Answer>> relayGuestRoomRequest(ChatService& store,
                                                         const RoomRequest& request, QString id,
                                                         bool ownCaller);

}  // namespace vq::app
