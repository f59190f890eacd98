#pragma once
// One client connection of the server: reads requests through the parser, hands each
// head to the handler, moves body bytes to the exchange as fast as the handler takes
// them and writes the answers. Private to the server.
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include "connection_phase.h"
#include "qhttp/request_parser.h"
#include "qhttp/server.h"

class QTcpSocket;

namespace qhttp {

class Connection : public QObject {
  public:
    Connection(Server* server, QTcpSocket* socket, bool secure, quint64 id, QString ingress,
               Admitted admitted);
    ~Connection() override;

    // Called by Server::close: the connection ends without another word.
    void drop();

    Phase phase() const { return phase_; }

  private:
    friend class Exchange;
    friend class Server;

    // The one way the phase changes; an illegal move is refused (and reported), and
    // the connection stays where it was.
    bool enter(Phase next);

    void onReadyRead();
    void fill();
    void pump();
    void schedulePump();
    void deliverHead();
    void onBodyBytes(QByteArray&& chunk);
    void responseEnded();
    void finishExchange();
    void answerError(int status, const QByteArray& reason);
    // Answer bytes are gathered and handed to the socket in one write, so a head and
    // its body leave in one segment instead of waiting for the client's acknowledgement.
    void writeRaw(const QByteArray& data);
    void flushOut();
    qint64 pendingOut() const;
    void onBytesWritten();
    void closeWhenFlushed();
    void onDisconnected();
    void updateTimers();
    // Nothing of a next request has come and nothing of an answer waits to go out.
    bool awaitingRequest() const;
    // The client owes body bytes and the handler keeps up: the client's pace counts.
    bool bodyDue() const;
    void onRateWindow();

    Server* server_;
    QTcpSocket* sock_;
    bool secure_;
    Limits limits_;
    RequestParser parser_;
    QByteArray in_;
    QByteArray out_;  // gathered answer bytes not yet handed to the socket
    bool flushQueued_ = false;
    Exchange* ex_ = nullptr;
    Phase phase_;
    QHostAddress source_;  // counted against the server's per-source cap
    Ticket ticket_;        // what the admission gave it to hold
    int quietMs_ = 0;      // see Admitted::quietMs
    quint64 id_ = 0;
    QString ingress_;  // the interface the connection came in on
    // The current exchange is the connection's last (its answer says so, or the request
    // cannot be followed by another): Closing comes after it instead of ReadingHead.
    bool lastRequest_ = false;
    // Re-entrancy guards: the handler's calls may come back into pump().
    bool pumping_ = false;
    bool pumpQueued_ = false;
    qint64 lingered_ = 0;
    qint64 rateMark_ = 0;  // body bytes received when the current rate window began
    QTimer idle_, headTimer_, linger_, rate_, quiet_;
};

}  // namespace qhttp
