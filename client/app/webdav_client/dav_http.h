#pragma once
// One HTTP/1.1 exchange with another device's WebDAV server (TCP 9800), on the GUI
// loop. Another device is outside input: its answer is read only up to a limit, every
// step has a time limit, and no proxy, redirect or cookie is involved (the request goes
// to exactly the address given and nothing is remembered between exchanges).
//
//   DavRequest req{"PROPFIND", host, "/", {{"Depth", "1"}}};
//   const DavAnswer a = co_await davExchange(req, {4000, 6000});
//   if (!a.reached()) ...a.error...;  else if (a.status == 207) parse(a.body);
//
// Each exchange has its own connection, closed (aborted) when the exchange ends.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vq::app::webdav {

inline constexpr quint16 kDavPort = 9800;
// Answers of other devices are read up to this many bytes; the rest is dropped.
inline constexpr qint64 kMaxAnswerBytes = 1 << 20;

struct DavLimits {
    int connectMs = 5000;
    // From the request's end to the answer's end; while a body is being sent, also the
    // longest pause in sending.
    int answerMs = 10000;
};

struct DavRequest {
    QByteArray method;
    QString host;             // an IP literal or a name; IPv6 without brackets
    QByteArray target = "/";  // percent-encoded path
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A file sent as the body instead of `body`, streamed from disk.
    QString bodyFile;
    quint16 port = kDavPort;
    qint64 maxAnswerBytes = kMaxAnswerBytes;
};

struct DavAnswer {
    int status = 0;  // 0: no answer (see error)
    QByteArray body;
    bool truncated = false;  // the body went past the limit and was cut there
    QString error;
    bool reached() const { return status != 0; }
};

QCoro::Task<DavAnswer> davExchange(DavRequest request, DavLimits limits);

}  // namespace vq::app::webdav
