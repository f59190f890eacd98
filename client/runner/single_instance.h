#pragma once
// One running copy per user. The first launch listens on a local socket; a later
// launch hands it its link (or asks it to show its window) and exits:
//
//   second launch                              running copy
//   connect, check the listener is our uid --> accept, check the caller is our uid
//   "open corvane://join/ABC\n" or "reopen\n" --> read one line (8 KiB at most, 5 s)
//                                      <-- "ok\n", close; messageReceived()
//
// The socket lives in $XDG_RUNTIME_DIR (private to the user); without it, in a 0700
// folder inside the user's cache folder: never in the shared temporary directory, where
// another user could make the folder first and so turn later launches away. A socket
// left by a crashed copy (nobody answers) is removed before listening. An accept that
// fails (no descriptor left) pauses accepting for a moment; the socket keeps listening.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

class QLocalSocket;
class QSocketNotifier;

namespace vq::runner {

struct InstanceMessage {
    enum class Kind { reopen, link };
    Kind kind = Kind::reopen;
    QString link;  // Kind::link only
    bool operator==(const InstanceMessage&) const = default;
};

// The wire form: one line of UTF-8.
QByteArray encodeInstanceMessage(const InstanceMessage& message);

// Reads one message from the bytes of a connection, fed as they arrive. A line
// longer than kMaxLine, bytes that are not UTF-8, control characters or an unknown
// verb make it bad; bytes after the line are ignored.
class InstanceMessageReader {
  public:
    static constexpr qsizetype kMaxLine = 8192;
    enum class State { needMore, done, bad };

    State feed(const QByteArray& bytes);
    State state() const { return state_; }
    // The message once state() is done.
    std::optional<InstanceMessage> message() const { return message_; }

  private:
    State finish(const QByteArray& line);
    QByteArray buffer_;
    State state_ = State::needMore;
    std::optional<InstanceMessage> message_;
};

// $XDG_RUNTIME_DIR/corvane.sock, else corvane.sock in privateSocketFolder(<the user's
// cache folder>/corvane-instance); empty when that folder cannot be had.
QString instanceSocketName(QString* error = nullptr);

// `path` as a folder that only this user can enter: made 0700 when missing; an existing
// one must be a real folder (no link) owned by this user, and is narrowed to 0700. False
// (with the reason) otherwise: another user made it first, and it is left alone.
bool privateSocketFolder(const QString& path, QString* error = nullptr);

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    enum class Role {
        primary,    // this process listens: it is the running copy
        forwarded,  // the running copy took the message: exit
        failed,     // neither: run without receiving links
    };

    explicit SingleInstance(const QString& socketName = instanceSocketName(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // Forwards `message` to a running copy, or becomes the running copy.
    Role claim(const InstanceMessage& message, QString* error = nullptr);

  signals:
    void messageReceived(const vq::runner::InstanceMessage& message);

  private:
    std::optional<bool> forward(const InstanceMessage& message, QString* error);
    bool listen(QString* error);
    void accept();
    void serve(QLocalSocket* socket);

    QString name_;
    int listener_ = -1;
    QSocketNotifier* incoming_ = nullptr;
};

// The uid of the process at the other end of a connected local socket, or -1.
long long peerUid(qintptr descriptor);

}  // namespace vq::runner
