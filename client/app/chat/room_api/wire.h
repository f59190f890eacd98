#pragma once
// The room host's protocol (HTTP on TCP 9820) as records: every request the host serves
// has one struct, written by the client through its toRequest() and read by the host
// through its strict fromRequest(). Both ends name the same struct, so a key or a query
// item cannot be written in one file under one name and read in another under a
// different one.
//
// A request that does not fit its struct throws RequestError with the status the host
// answers: 404 for a needed room id that is missing or could name no thread (ids name
// files on the host), 400 with {"error": text} for a body that is not a JSON object or
// holds a member of the wrong type.
//
// Replies the same way: one struct per reply, written by the host through its toJson()
// and read by the client through its strict fromJson(), which throws ReplyError for an
// answer that is not an object, lacks a member it needs or holds one of the wrong type.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace vq::app {
// Whether `id` could name a thread: one plain name of letters, digits, "_", "." and "-"
// (also declared with the chat records).
bool isValidThreadId(const QString& id);
}  // namespace vq::app

namespace vq::app::room_api {

using Json = nlohmann::ordered_json;

// A request as a client sends it.
struct HostRequest {
    QByteArray method;
    QString path;
    QList<QPair<QString, QString>> query;  // in order, not encoded
    std::optional<Json> body;              // none: the request has no body

    // The path with its query, each value percent-encoded ("/watch?id=…&since=…").
    QString target() const;
    QString methodText() const { return QString::fromLatin1(method); }
    // The body as a Qt JSON object (empty without one), for callers that speak Qt's.
    QJsonObject bodyObject() const;
    bool operator==(const HostRequest&) const = default;
};

// A request as the host received it.
struct ReceivedRequest {
    QByteArray method;
    QString path;      // percent-decoded
    QByteArray query;  // raw, without "?"
    QByteArray body;   // empty for a request without one

    // A query item, percent-decoded; none when absent.
    std::optional<QString> queryItem(const QString& key) const;
    // What the host receives for `request`.
    static ReceivedRequest of(const HostRequest& request);
};

class RequestError : public std::runtime_error {
  public:
    RequestError(int status, const QString& text)
        : std::runtime_error(text.toStdString()), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// A request body a route cannot read: not JSON, not an object, nested too deep, bad
// UTF-8, a number out of range. Answered 400 {"error": text}.
class UnreadableBody : public RequestError {
  public:
    explicit UnreadableBody(const QString& text) : RequestError(400, text) {}
    explicit UnreadableBody(const std::string& text)
        : RequestError(400, QString::fromStdString(text)) {}
};

// The body as a JSON object (throws UnreadableBody); `tolerant`: a blank body is {}.
Json requestObject(const QByteArray& body, bool tolerant = false);

// A host's answer that does not fit its reply struct.
class ReplyError : public std::runtime_error {
  public:
    explicit ReplyError(const std::string& text) : std::runtime_error(text) {}
};

// Every reply struct: the JSON the host answers with, and the client's strict reader.
#define VQ_ROOM_REPLY(Name)              \
    Json toJson() const;                 \
    static Name fromJson(const Json& j); \
    bool operator==(const Name&) const = default

// ---- for the readers and writers of the request structs

namespace detail {

// Throws RequestError(404) unless the request is `method` `path`.
void expectRoute(const ReceivedRequest& r, const char* method, const char* path);
// The "id" query item, or RequestError(404) when it is missing or could name no thread.
QString neededId(const ReceivedRequest& r);
// The "id" query item when present; one that could name no thread is RequestError(404).
std::optional<QString> optionalId(const ReceivedRequest& r);
// A member of the type wanted, or none (a lenient body takes a wrong type as absent).
std::optional<QString> textOrNone(const Json& j, const char* key);
HostRequest make(const char* method, const char* path, QList<QPair<QString, QString>> query = {},
                 std::optional<Json> body = std::nullopt);
// A reply's object (ReplyError for anything else) and its members: one that is needed
// and missing, or present with the wrong type, is a ReplyError.
const Json& replyObject(const Json& j);
QString neededText(const Json& j, const char* key);
std::optional<QString> optionalText(const Json& j, const char* key);
const Json& neededArray(const Json& j, const char* key);
std::string utf8(const QString& s);
QList<QPair<QString, QString>> idQuery(const QString& id);

// A request that carries only the room's "id" (and `body`, when it has one).
template <class T>
HostRequest idOnly(const T& r, std::optional<Json> body = std::nullopt) {
    return make(T::kMethod, T::kPath, idQuery(r.id), std::move(body));
}
template <class T>
T readIdOnly(const ReceivedRequest& r) {
    expectRoute(r, T::kMethod, T::kPath);
    T out;
    out.id = neededId(r);
    return out;
}

}  // namespace detail

}  // namespace vq::app::room_api
