#pragma once
// Calls to a room host (TCP 9820 of the device that holds the rooms). Each call opens
// its own HTTP client, speaks to the address directly (no proxy, no redirects, no
// cookies), allows 8 s to connect and waits for the answer's head at most the call's
// limit (360 s unless the caller says otherwise). The failures are told apart by kind.
#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace vq::app {

class AppTime;
struct PostRefusal;

inline constexpr quint16 kRoomHostPort = 9820;
inline constexpr qint64 kHostConnectMs = 8'000;
inline constexpr qint64 kHostCallDefaultMs = 360'000;

class HostCallError : public std::runtime_error {
  public:
    enum class Kind {
        noAddress,  // no host known yet
        transport,  // refused, reset, timed out: the host did not answer
        http,       // the host answered with a status other than 200
        decode,     // 200 with a body that is not a JSON object
    };
    HostCallError(Kind kind, const QString& text)
        : std::runtime_error(text.toStdString()), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// A host's error answer is read no further than this: room for one short line in any
// JSON spelling of it. The rest of a longer answer is never read: its connection closes.
inline constexpr qsizetype kHostErrorReadMax = 4 * 1024;
// What is kept, shown or logged of another device's own words: one line of at most this
// many characters.
inline constexpr qsizetype kPeerLineMax = 300;

// Text another device sent, as it may be kept, shown or logged: line breaks and tabs
// become blanks, other control characters and bidirectional marks go, a run of blanks is
// one, and a text longer than kPeerLineMax characters is cut there, ending in "…".
QString peerLine(const QString& text);

// What a host's error answer says, as one such line: the text of its "error" when the
// body is a JSON object with one (how the rooms' routes refuse), also when the object was
// cut short; else the body as it came.
QString hostSaid(const QByteArray& body);

// How a host's answer of `status` reads in an error: "AI 호스트 오류 <status>: " and
// what the host said (hostSaid).
QString hostAnswerText(int status, const QString& body);

// The start of the error a device answers (502) when it could not pass a request on to
// a guest room's real host; what follows is the error of its call to that host.
inline constexpr const char* kRelayFailed = "방 호스트에 전달하지 못했습니다: ";

// The host answered with a status other than 200.
class RemoteHttpException : public HostCallError {
  public:
    // Keeps at most kHostErrorReadMax bytes of `body`, as a call reads it.
    RemoteHttpException(int status, const QString& body);
    int status() const { return status_; }
    const QString& body() const { return body_; }

  private:
    int status_;
    QString body_;
};

// "host:9820" for a name or IPv4, "[host]:9820" for an IPv6 literal; a text with exactly
// one colon already carries its port and is used unchanged.
QString hostAuthority9820(const QString& host);

struct HostHttpAnswer {
    int status = 0;
    QByteArray body;
};

// Ends the calls made with it, for an owner that stops. abortAll(): a call in flight is
// aborted and a call started afterwards fails before it dials, both with
// HostCallError(transport), so the owner's own work ends while the owner still stands.
// Once the CallAbort itself is gone, a call that wakes up never resumes its caller: a
// caller outside the owner's work would otherwise run on into an owner that no longer
// exists.
class CallAbort {
  public:
    struct State {
        bool aborted = false;
        bool gone = false;
        quint64 next = 0;
        std::map<quint64, std::function<void()>> hooks;
    };

    CallAbort();
    ~CallAbort();
    CallAbort(const CallAbort&) = delete;
    CallAbort& operator=(const CallAbort&) = delete;

    void abortAll();
    bool aborted() const { return state_->aborted; }
    std::shared_ptr<State> state() const { return state_; }

  private:
    std::shared_ptr<State> state_;
};

// Why a host did not take a post, as a record keeps it (PostRefusal): the status, the
// room's own host's where a device of the account passed the post on (its 502 carries
// that host's error after kRelayFailed), and the line the host said; status 0 with why
// no answer came, for a call the host did not answer.
PostRefusal postRefusalOf(const HostCallError& e);
// The same from the reason text an older record kept: "AI 호스트 오류 <status>: …" names
// its status; any other text was kept when no answer came.
PostRefusal postRefusalOfText(const QString& reason);

// A refusal as one line of the log: "<status>: <line>", or "no answer: <why>".
QString postRefusalLine(const PostRefusal& refusal);

// One HTTP exchange with a room host. `onHead` runs once the answer's head is in (the
// host answered), before the body is read. An answer other than 200 is read no further
// than kHostErrorReadMax bytes. Throws HostCallError(transport) when no head came:
// refused, reset, `connectLimitMs` without a connection or `headLimitMs` without a
// head, or the call was aborted through `abort`.
QCoro::Task<HostHttpAnswer> hostHttpExchange(AppTime& time, QByteArray method, QString url,
                                             std::optional<QByteArray> jsonBody, qint64 headLimitMs,
                                             std::function<void(int status)> onHead,
                                             const CallAbort* abort = nullptr,
                                             qint64 connectLimitMs = kHostConnectMs);

}  // namespace vq::app
