#pragma once
// The room host's file requests: asking leave to upload, the upload itself (its body
// streams) and an attachment fetched. "id", when sent, names the room; one that could
// name no thread is refused (404).
#include "chat/room_api/threads.h"

namespace vq::app::room_api {

// POST /upload/gate: whether an upload of `size` bytes may come.
struct UploadGate {
    VQ_ROOM_ROUTE(UploadGate, "POST", "/upload/gate", false, false);
    QString name;  // empty: not sent
    qint64 size = 0;
    std::optional<QString> id;
};

// Its answer: the upload may come, with the host user's leave when one was asked for.
struct UploadGateReply {
    VQ_ROOM_REPLY(UploadGateReply);
    std::optional<QString> token;
};

// POST /upload: the file's bytes as the body.
struct Upload {
    VQ_ROOM_ROUTE(Upload, "POST", "/upload", false, false);
    QString name;  // empty: not sent
    std::optional<QString> id;
    QString token;  // the gate's leave; empty: not sent
};
// Its answer: where the file landed on the host.
struct UploadReply {
    VQ_ROOM_REPLY(UploadReply);
    QString path;
};

// GET /file: an attachment by its path on the host.
struct FetchFile {
    VQ_ROOM_ROUTE(FetchFile, "GET", "/file", false, false);
    QString path;
    std::optional<QString> id;
};

}  // namespace vq::app::room_api
