#pragma once
// A small HTTP/1.1 server on QTcpServer (QSslServer for TLS). It lives on the thread
// that creates it, which must run an event loop; every signal and handler call happens
// there.
//
// Flow of one request:
//   1. The head is read (caps on the request line, header count and size, time).
//   2. The handler gets an Exchange with method, decoded path, headers and the peer
//      address. No body byte has been read yet.
//   3. The handler either answers at once (an unread body closes the connection after
//      the answer), or accepts the body (acceptBody: "100 Continue" goes out only now)
//      and reads it as it arrives; the socket is read only while the handler keeps up.
//   4. The answer may come later (a long-poll; clientLeft() tells when the client
//      goes), be streamed (chunked when no length is given) or come from a file.
//   5. With keep-alive the next request on the connection is read after the answer.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "qhttp/request_parser.h"

class QIODevice;
class QTcpServer;

namespace qhttp {

class Connection;
class Server;
enum class Phase : uint8_t;

// The answer of a request that goes no further, as a handler's steps return it instead
// of answering themselves: the handler's entry answers every refusal in one place.
//
//   Checked<Share> resolve(const Exchange& e);          // a step
//   auto share = resolve(*e);
//   if (!share) return answerRefusal(e, share.error());  // the entry
struct Refusal {
    int status = 500;
    QByteArray text;
    Headers headers = {};
};
template <typename T>
using Checked = std::expected<T, Refusal>;

// One request and its answer. Owned by the server: it is deleted (deleteLater) once
// the answer is sent or the client is gone, so keep it in a QPointer when answering
// later.
class Exchange : public QObject {
    Q_OBJECT
  public:
    ~Exchange() override;

    // ---- the request
    const RequestHead& head() const { return head_; }
    const QByteArray& method() const { return head_.method; }
    const QString& path() const { return head_.path; }
    const QByteArray& target() const { return head_.target; }
    const QByteArray& query() const { return head_.query; }
    // A query parameter's percent-decoded value (plus as blank); none when absent.
    std::optional<QString> queryItem(const QString& key) const;
    QByteArray header(QByteArrayView name) const { return head_.header(name); }
    QHostAddress peerAddress() const { return peer_; }
    quint16 peerPort() const { return peerPort_; }
    QHostAddress localAddress() const { return local_; }
    quint16 localPort() const { return localPort_; }
    // The interface the connection's packets arrived on, as the kernel named it at accept
    // ("" when not known).
    const QString& ingress() const { return ingress_; }
    bool isSecure() const { return secure_; }
    // The connection this request came on: numbered from 1 in the process and never
    // reused, so what is learnt once about a connection's other end can be kept by it.
    quint64 connectionId() const { return connectionId_; }

    // ---- the body: nothing is read before acceptBody() or discardBody()
    void acceptBody();
    // Reads and drops the body (keeps the connection usable after an early answer).
    void discardBody();
    bool bodyAccepted() const;
    qint64 bodyAvailable() const { return body_.size() - bodyPos_; }
    QByteArray readBody(qint64 max = -1);
    // Every body byte has arrived (some may still wait in readBody()).
    bool bodyComplete() const;
    qint64 bodyReceived() const { return bodyReceived_; }

    // ---- the answer
    // A whole answer with Content-Length.
    void respond(int status, const QByteArray& body = {}, const QByteArray& contentType = {},
                 const Headers& headers = {});
    // Starts a streamed answer: with a length it is sent as is, without one chunked
    // (or, for an HTTP/1.0 client, ended by closing the connection).
    void beginResponse(int status, const Headers& headers = {}, qint64 contentLength = -1);
    // False once the client is gone or the answer cannot take it.
    bool write(const QByteArray& data);
    void end();
    // Sends `length` bytes of `device` from its current position (all of it when -1),
    // reading it only as fast as the client takes it. Takes ownership of the device.
    void respondDevice(int status, const Headers& headers, std::unique_ptr<QIODevice> device,
                       qint64 length = -1);
    // Answer bytes queued and not yet sent.
    qint64 bytesPending() const;
    bool responseStarted() const { return answer_ != Answer::NotStarted; }
    bool responseEnded() const { return answer_ == Answer::Ended; }
    bool clientGone() const { return gone_; }

    // Short texts for status codes.
    static QByteArray reasonPhrase(int status);

  signals:
    void bodyReadyRead();
    void bodyEnded();
    // Queued answer bytes went out: a streamed answer may write more.
    void bytesWritten();
    // The connection ended before the answer was complete.
    void clientLeft();

  private:
    friend class Connection;
    enum class Answer : uint8_t { NotStarted, Started, Ended };
    // How the answer's body travels.
    enum class Framing : uint8_t {
        Length,      // Content-Length
        Chunked,     // chunked transfer coding
        UntilClose,  // an HTTP/1.0 client: the end of the connection ends it
        None,        // HEAD, 1xx, 204, 304: no body bytes at all
    };

    Exchange(Connection* c, RequestHead head);
    // The connection still serves this exchange.
    bool current() const;
    void pumpDevice();
    void markGone();

    Connection* conn_;
    quint64 connectionId_ = 0;
    RequestHead head_;
    QHostAddress peer_, local_;
    quint16 peerPort_ = 0, localPort_ = 0;
    QString ingress_;
    bool secure_ = false;
    // How far the request got while this was the connection's exchange: HeadDelivered,
    // ReadingBody (the body is taken) or Answering (every body byte arrived).
    Phase reached_;
    bool dropBody_ = false;  // body bytes are read and dropped, not kept
    QByteArray body_;
    qsizetype bodyPos_ = 0;
    qint64 bodyReceived_ = 0;
    Answer answer_ = Answer::NotStarted;
    bool gone_ = false;  // the client left before the answer ended
    Framing framing_ = Framing::Length;
    qint64 declared_ = -1, written_ = 0;
    std::unique_ptr<QIODevice> device_;
    qint64 deviceLeft_ = 0;
};

using Handler = std::function<void(Exchange*)>;

// A connection as it arrives, before a byte of it is read.
struct Arrival {
    QHostAddress peer;
    quint16 peerPort = 0;
    QHostAddress local;
    quint16 localPort = 0;
    // The connection's number (see Exchange::connectionId), 0 when not known.
    quint64 connection{};
    // The interface its packets arrived on (see Exchange::ingress).
    QString ingress;
};
// Whether to serve a connection at all; a refused one is closed at once, unread.
using AdmissionCheck = std::function<bool(const Arrival&)>;
// The same, with the answer a refused connection gets before it is closed (its request
// still unread): nothing admits the connection.
using AdmissionAnswer = std::function<std::optional<Refusal>(const Arrival&)>;
// What an admitted connection holds while it lasts (a slot counted against its caller,
// say): let go when the connection ends, or at once when the server's own caps turn it
// away after all. Empty when there is nothing to hold.
using Ticket = std::shared_ptr<void>;
// What an admitted connection holds and owes.
struct Admitted {
    Admitted(Ticket t = {}, int quiet = 0) : ticket(std::move(t)), quietMs(quiet) {}
    Ticket ticket;
    // While the server waits for a request (the first one or the next on a kept-alive
    // connection), the client must begin it within this time or the connection is
    // closed; 0: only the idle time applies. For callers that may hold a seat but have
    // no business keeping one quiet.
    int quietMs = 0;
};
// The same again, admitting with the ticket the connection is to hold.
using Admission = std::function<std::expected<Admitted, Refusal>(const Arrival&)>;

class Server : public QObject {
    Q_OBJECT
  public:
    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    void setHandler(Handler h) { handler_ = std::move(h); }
    // Asked for every accepted connection before the per-source and global caps; one of
    // the three at a time.
    void setAdmissionCheck(AdmissionCheck c);
    void setAdmissionAnswer(AdmissionAnswer a);
    void setAdmission(Admission a) { admit_ = std::move(a); }
    void setLimits(const Limits& l) { limits_ = l; }
    const Limits& limits() const { return limits_; }
    // Listeners opened after this speak TLS with the given certificate and key.
    void setTlsConfiguration(const QSslConfiguration& c);

    // Listeners opened after this bind even before the address is configured on an
    // interface (IP_FREEBIND / IPV6_FREEBIND): an overlay address may come later.
    void setFreebind(bool on) { freebind_ = on; }

    // Listens on one explicit address; wildcard addresses are refused. Port 0 picks
    // a free one (see serverPort). May be called several times.
    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return error_; }
    // The port of the n-th listener.
    quint16 serverPort(int n = 0) const;
    // Stops listening and drops every connection.
    void close();
    int connectionCount() const;

  private:
    friend class Connection;
    void onPending(QTcpServer* l, bool secure);
    void dispatch(Exchange* e);
    // A connection ends: it no longer counts against the caps.
    void release(Connection* c);
    // Answers a connection refused at its arrival and lets it go.
    static void turnAway(QTcpSocket* s, const Refusal& r);

    Handler handler_;
    Admission admit_;
    Limits limits_;
    std::optional<QSslConfiguration> tls_;
    bool freebind_ = false;
    QList<QTcpServer*> listeners_;
    QString error_;
    QList<Connection*> conns_;
    QHash<QHostAddress, int> perSource_;  // open connections by peer address
};

}  // namespace qhttp
