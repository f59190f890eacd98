#pragma once
// ChatHostServer: the room host server on TCP 9820. One listener per address (never a
// wildcard), each bound even before its address is up (the overlay address may come
// after the tunnel). Every request runs the pipeline of room_routes.h; its answer is
// written here, in one place, or dropped when the client left meanwhile (a held /watch
// whose client went away). Devices of other accounts hold at most kSlotsPerAccount
// connections an account, all of them together kOtherSlots of a listener's, across every
// listener: the owner's own devices always find some free (503 beyond). Devices that no
// grant names (yet) share kUngrantedSlots apart from them, and keep one only while they
// talk.
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

#include "chat/chat_seams.h"

namespace qhttp {
class CallerSlots;
class Exchange;
class Server;
}  // namespace qhttp

namespace vq::app {

class AttachGate;
class ChatService;

class ChatHostServer : public QObject, public RoomHostServer {
    Q_OBJECT
  public:
    struct Options {
        quint16 port = 9820;  // 0: any free port (tests)
        qint64 maxJsonBody = 4 * 1024 * 1024;
        // The check on other accounts' uploads; without one they are refused.
        AttachGate* gate = nullptr;
    };

    // Binds what it can of `addrs` ("" and "0.0.0.0" skipped, repeats once); a failed
    // address is skipped, so the server may run on fewer, or none.
    static std::unique_ptr<ChatHostServer> start(const QStringList& addrs, ChatService& service,
                                                 Options options);
    ~ChatHostServer() override;

    QCoro::Task<> stop() override;
    bool sameAddrs(const QStringList& addrs) const override;
    QCoro::Task<> rebind(QStringList addrs) override;
    QStringList boundAddrs() const override;
    // The port a bound address listens on (tests with port 0).
    quint16 portOf(const QString& addr) const;

    // The usable addresses of a list, in first-seen order.
    static QStringList usableAddrs(const QStringList& addrs);

    static constexpr int kSlotsPerAccount = 64;
    static constexpr int kOwnerSlots = 64;
    static constexpr int kOtherSlots = 192;
    // Every route but a join answers such a device 403, and a join is how a guest that
    // has just redeemed its invitation, or a new device of the owner's, gets itself known
    // here: a few seats, and a few seconds of silence on one, are all it needs.
    static constexpr int kUngrantedSlots = 16;
    static constexpr int kUngrantedSlotsPerDevice = 4;
    static constexpr int kUngrantedQuietMs = 5000;
    // A listener's connections: every share above full still leaves the owner's.
    static constexpr int kListenerSlots = kOwnerSlots + kOtherSlots + kUngrantedSlots;

  private:
    ChatHostServer(ChatService& service, Options options);
    bool bindOne(const QString& addr);
    void onExchange(qhttp::Exchange* e);

    ChatService& service_;
    Options opt_;
    QList<QPair<QString, qhttp::Server*>> listeners_;     // in binding order
    std::unique_ptr<qhttp::CallerSlots> otherSlots_;      // other accounts' devices
    std::unique_ptr<qhttp::CallerSlots> ungrantedSlots_;  // devices no grant names
};

// What the chat service is wired with: starts a ChatHostServer. Every server it starts
// checks uploads with the same gate: the one in `options`, else one the starter keeps.
class ChatHostStarter : public RoomHostStarter {
  public:
    explicit ChatHostStarter(ChatHostServer::Options options = {});
    ~ChatHostStarter() override;
    QCoro::Task<std::unique_ptr<RoomHostServer>> start(QStringList addrs,
                                                       ChatService& service) override;
    AttachGate& gate() { return *opt_.gate; }

  private:
    std::unique_ptr<AttachGate> ownGate_;
    ChatHostServer::Options opt_;
};

}  // namespace vq::app
