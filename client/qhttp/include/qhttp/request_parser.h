#pragma once
// Incremental HTTP/1.1 request parsing over libhttp-parser, without I/O: the
// connection feeds the bytes it received and acts on the parser's state. The parser
// stops after the head (so the handler can look at it before any body is read) and
// after each message (so a pipelined request waits for the answer to the previous one).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

namespace qhttp {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Limits {
    int maxRequestLine = 8 * 1024;   // method and target; above: 414
    int maxHeaderBytes = 32 * 1024;  // names and values together; above: 431
    int maxHeaders = 100;            // header lines; above: 431
    int headTimeoutMs = 30'000;      // from a request's first byte to its last header line
    int idleTimeoutMs = 60'000;      // no progress while the client is due to send or read
    int maxConnections = 256;        // further connections get 503 and are closed
    // Connections from one address; further ones get 503 and are closed (0: no cap), so
    // one caller cannot hold every connection of the server.
    int maxPerSource = 32;
    // While the client is due to send body bytes, each window must bring at least this
    // many bytes per second (0: no minimum); a trickling body is closed with 408.
    int minBodyBytesPerSec = 1024;
    int bodyRateWindowMs = 20'000;
    int bodyBufferBytes = 256 * 1024;    // body read ahead of the handler
    int outputBufferBytes = 256 * 1024;  // answer bytes queued before a file waits
};

struct RequestHead {
    QByteArray method;  // "GET", "PROPFIND", ...
    QByteArray target;  // as sent
    QString path;       // the target's path, percent-decoded (UTF-8)
    QByteArray query;   // the raw query, without "?"
    int versionMajor = 1;
    int versionMinor = 1;
    Headers headers;  // in order, names as sent
    bool keepAlive = false;
    bool chunked = false;
    std::optional<quint64> contentLength;  // none when absent or chunked
    bool expectContinue = false;

    bool hasBody() const { return chunked || (contentLength && *contentLength > 0); }
    // First value of a header, names compared without case; empty when absent.
    QByteArray header(QByteArrayView name) const;
};

class RequestParser {
  public:
    enum class State {
        Head,       // reading a request head
        HeadReady,  // head complete; call continueBody() to read on
        Body,       // reading the body
        Done,       // message complete; call nextMessage() for the next one
        Failed,     // errorStatus() says how to answer
    };

    explicit RequestParser(const Limits& limits);
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Parses up to `len` bytes and returns how many it took; body bytes are appended
    // to `*body`. Stops early at HeadReady, Done and Failed.
    qsizetype feed(const char* data, qsizetype len, QByteArray* body);

    State state() const { return state_; }
    // True once the first byte of a request head arrived.
    bool headStarted() const { return headStarted_; }
    const RequestHead& head() const { return head_; }
    void continueBody();
    void nextMessage();
    int errorStatus() const { return errorStatus_; }
    const QByteArray& errorReason() const { return errorReason_; }

  private:
    struct Impl;
    friend struct Impl;
    void fail(int status, QByteArray reason);
    int countHeaderBytes(size_t len);
    bool splitTarget();
    bool hostNamedOnce() const;
    bool transferCodingKnown() const;

    Limits limits_;
    std::unique_ptr<Impl> impl_;
    State state_ = State::Head;
    bool headStarted_ = false;
    RequestHead head_;
    QByteArray* bodyOut_ = nullptr;
    qsizetype headerBytes_ = 0;
    bool lastWasValue_ = true;
    int errorStatus_ = 0;
    QByteArray errorReason_;
};

}  // namespace qhttp
