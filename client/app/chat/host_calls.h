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

#include "i18n/tr.h"
#include "util/outside_text.h"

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

// Why a call could not go out: this device does not know the host's address yet.
inline constexpr Texts kNoHostAddress{
    "AI 호스트 기기의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).",
    "The AI host's address is not known yet (waiting for the device list to sync).",
    "AI ホスト機器のアドレスがまだ分かりません（機器リストの同期待ち）。",
    "尚不知道 AI 主机设备的地址（等待设备列表同步）。",
    "尚不知道 AI 主機裝置的位址（等待裝置清單同步）。"};

// What the user reads of a failed call to a room host, in `lang`: a host's answer as
// hostAnswerText words it (a device that passed the call on as that, then what the room's
// host answered it), a host whose address is not known yet as such, and any other failure
// as its own text. The Korean words are the error's own, as the log keeps them.
QString hostErrorText(const std::exception& e, AppLang lang);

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

// A host's 200 answer read as the JSON object it must be (HostCallError decode when it
// is not). Touches nothing but its bytes: a worker may read a long one.
nlohmann::ordered_json readHostAnswer(const QByteArray& body);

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
