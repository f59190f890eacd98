#pragma once
// The room host's request pipeline and route table, without sockets: a request comes in
// as a RoomRequest, and everything that decides what to answer returns an Answer (an
// access refusal, a route's JSON, 404, 500); the server writes it in one place.
//
// Pipeline, in order; the first step that answers ends the request:
//   1. caller: the vid of an overlay IPv6 peer, or none (loopback of this device only)
//   2. a public host refuses an unidentified caller that is not on loopback
//   3. callers that may not use this host at all: 403
//   4. the engine routes need the engine right: 403
//   5. a caller of another account that may borrow the engine is known by its account
//   6. GET "/memberdir": that account's member folder on this host
//   7. the store: a room kept in another account's store (public host) is answered
//      there for the own devices among its members and for its owner
//   8. an account's other requests go to the store in its member folder
//   9. (guard) other callers of other accounts reach only "/join" and the rooms open
//      to them ("removed-from-room" for a member the room let go)
//  10. the AI proxy ("/v1/messages…", any method) forwards to the provider
//  11. the store is loaded
//  12. the route table; no match (or a needed "id" missing or unusable): 404
//  13. anything a route throws: 500 with its text
#include <QByteArray>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "chat/room_api/room_api.h"
#include "room_host/caller_identity.h"

namespace vq::app {

class AttachGate;
class ChatService;

struct Answer {
    int status = 200;
    QByteArray body;
    QByteArray contentType;
    // The route answered through the request's stream itself.
    bool streamed = false;

    static Answer json(const nlohmann::ordered_json& j, int status = 200);
    // A refusal as plain text.
    static Answer text(int status, const QString& text);
    static Answer notFound() { return Answer{404, {}, {}}; }
    static Answer alreadySent() { return Answer{200, {}, {}, true}; }
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// An answer written as it happens (newline-delimited JSON, a proxied stream). The
// server gives each request one; it outlives the connection and then takes nothing.
class ResponseStream : public QObject {
    Q_OBJECT
  public:
    // Status and headers; without a length the body goes chunked.
    virtual void begin(int status, const HeaderList& headers) = 0;
    // False once the client is gone (nothing more reaches it).
    virtual bool write(const QByteArray& data) = 0;
    virtual void end() = 0;
    virtual bool started() const = 0;
    virtual bool gone() const = 0;
    // Bytes written and not yet sent.
    virtual qint64 pending() const = 0;

  signals:
    // Queued bytes went out: a producer that paused may write more.
    void writable();
    // The connection ended before the answer did.
    void closed();
};

// What a body read gave: the bytes, or that the body is larger than the route takes.
struct BodyRead {
    QByteArray bytes;
    bool tooLarge = false;
    bool gone = false;  // the client left before the body was whole
};

// The next bytes of a streamed body.
struct BodyChunk {
    QByteArray bytes;
    bool end = false;   // every byte was read
    bool gone = false;  // the client left before the body was whole
};

struct RoomRequest {
    QByteArray method;
    QString path;      // percent-decoded
    QByteArray query;  // raw, without "?"
    QHostAddress peer;
    quint16 peerPort = 0;
    QHostAddress local;
    quint16 localPort = 0;
    QString ingress;  // the interface the connection came in on ("" when not known)
    // Reads the whole body (up to the server's cap); only called by routes that take one.
    std::function<QCoro::Task<BodyRead>()> readBody;
    // The same with a cap of the route's own.
    std::function<QCoro::Task<BodyRead>(qint64 cap)> readBodyUpTo;
    // For routes that take the body as it streams: its declared length (none when
    // chunked or absent), the next chunk, and dropping it unread (the connection stays
    // usable after an early answer).
    std::optional<qint64> contentLength;
    bool chunked = false;
    std::function<QCoro::Task<BodyChunk>()> readChunk;
    std::function<void()> drainBody;
    // Answers with a device's bytes, read as the client takes them (then the route
    // returns Answer::alreadySent()).
    std::function<void(int status, const QByteArray& contentType, std::unique_ptr<QIODevice>,
                       qint64 length)>
        respondDevice;
    // The host's check on other accounts' uploads (the server's); none: they are refused.
    AttachGate* gate = nullptr;
    HeaderList headers;                      // as sent, in order
    std::shared_ptr<ResponseStream> stream;  // none outside a server (tests, fuzzing)
    // Whether a local caller (any address of this machine) is this device (the kernel's
    // socket owner); the server fills it from the connection, tests and fuzzing may
    // replace it.
    std::function<bool()> loopbackIsThisDevice;

    // A query parameter, percent-decoded; none when absent.
    std::optional<QString> queryItem(const QString& key) const;
};

// Which store answers a request, and why.
enum class StoreChoice {
    main,             // this device's own rooms
    ownThroughGuest,  // an own device, in a room of another account's store it is in
    guestOwns,        // a caller of another account, in the store of its own account
    memberFolder,     // a caller of another account, in its member folder's store
};

// What a route sees of its request.
struct RouteContext {
    ChatService& service;  // the store that answers
    const RoomRequest& request;
    std::optional<qint64> vid;  // none: this device
    QString id;                 // the "id" query, checked, for routes that need it
    QByteArray body;            // the whole body, for routes that take one
    StoreChoice store = StoreChoice::main;
    ChatService* main = nullptr;  // this device's own rooms, when another store answers

    // The request as its struct reads it: with the body read by the table, or with
    // `body` for a route that reads its body itself.
    room_api::ReceivedRequest received() const { return received(body); }
    room_api::ReceivedRequest received(const QByteArray& bytes) const;
};

enum class RouteBody { none, whole };

struct Route {
    QByteArray method;
    QString path;
    bool needsId = false;
    RouteBody body = RouteBody::none;
    std::function<QCoro::Task<Answer>(RouteContext&)> run;
};

namespace detail {
template <class T, QCoro::Task<Answer> (*Run)(RouteContext&, T)>
QCoro::Task<Answer> readThenRun(RouteContext& c) {
    // A request that does not fit its struct throws room_api::RequestError, answered
    // with its status where answers are written.
    T request = T::fromRequest(c.received());
    co_return co_await Run(c, std::move(request));
}
}  // namespace detail

// The route of request `T`, whose handler gets the request already read.
template <class T, QCoro::Task<Answer> (*Run)(RouteContext&, T)>
Route routeOf() {
    return Route{T::kMethod, QString::fromLatin1(T::kPath), T::kNeedsId,
                 T::kWholeBody ? RouteBody::whole : RouteBody::none, &detail::readThenRun<T, Run>};
}

// The route of request `T` for a handler that reads it itself (T::fromRequest) once its
// own checks have passed: a caller refused learns nothing of how its request was read.
template <class T>
Route selfReadingRouteOf(QCoro::Task<Answer> (*run)(RouteContext&)) {
    return Route{T::kMethod, QString::fromLatin1(T::kPath), T::kNeedsId,
                 T::kWholeBody ? RouteBody::whole : RouteBody::none, run};
}

// The table in the order routes are tried. New routes take their place in it (see the
// comment in room_routes.cpp); a route is matched by exact method and path.
const QList<Route>& roomRoutes();

// The whole pipeline for one request.
QCoro::Task<Answer> serveRoomRequest(ChatService& service, RoomRequest request);

// A request body a route cannot read (room_api::requestObject throws it); the request
// is answered 400 {"error": text} where answers are written.
using room_api::requestObject;
using room_api::UnreadableBody;

// Texts of the access refusals (plain text, 403).
inline constexpr const char* kNotAuthorized = "not authorized to use AI on this host";

// Why a caller is not served at all, before anything of its request is read: a stranger
// (a public host says it wants an identified caller), or a local caller whose socket
// `isThisDevice` does not find owned by this device's user. None for a device of the
// mesh and for this device itself.
std::optional<QString> callerRefusal(ChatService& service, const CallerIdentity& who,
                                     const std::function<bool()>& isThisDevice);

}  // namespace vq::app
