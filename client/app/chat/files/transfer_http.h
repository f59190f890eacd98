#pragma once
// One streamed HTTP exchange of an attachment transfer: its own client (no proxy, no
// redirects, 8 s to connect), an upload body read from a device as the socket takes it,
// a download body written to a file as it arrives. A transfer, when given, is checked
// every 300 ms and after every chunk: once cancelled, the exchange is aborted and ends
// with TransferCancelled.
#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/chat_hooks.h"

class QFileDevice;
class QIODevice;

namespace vq::app {

class AppTime;

struct StreamCall {
    QByteArray method = "GET";
    QString url;
    // The upload body and its length (sent as Content-Length); none: an empty body.
    QIODevice* upload = nullptr;
    qint64 uploadLength = 0;
    QByteArray contentType;
    // A 200 answer's body goes here; other answers' bodies are read into `body`.
    QFileDevice* sink = nullptr;
    std::shared_ptr<AttachmentTransfer> transfer;
    // Limits: to the answer's head, and between two body chunks of a download.
    std::optional<qint64> headLimitMs;
    std::optional<qint64> chunkLimitMs;
    // The head arrived (the host answered): status and Content-Length (-1: none).
    std::function<void(int status, qint64 length)> onHead;
    // Body bytes moved (sent or written).
    std::function<void(qint64 delta)> onBytes;
};

struct StreamAnswer {
    int status = 0;
    QByteArray body;  // not for a 200 with a sink
};

// Throws TransferCancelled, or HostCallError(transport) when no whole answer came
// (refused, reset, a limit passed), or std::runtime_error when the sink cannot be written.
QCoro::Task<StreamAnswer> streamExchange(AppTime& time, StreamCall call);

}  // namespace vq::app
