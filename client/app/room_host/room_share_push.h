#pragma once
// Moving a guest room's output files into the room's share on its host (WebDAV, TCP
// 9800):
//   1. walk the folder without following links, files only, hidden segments skipped;
//   2. a leading copy of the share's own folder ("<share>/" or "…-share/") maps onto the
//      share's root (the file's own name is never dropped);
//   3. MKCOL each parent folder once per push (its status does not matter), PUT the file;
//   4. a file the host accepted is deleted here, unless it changed while it was sent;
//   5. when something was pushed, folders left empty are removed, deepest first (the
//      folder itself stays).
// A failed push leaves everything it could not move, so it can simply be repeated.
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "chat/host_periphery.h"
#include "webdav_client/dav_http.h"

namespace vq::app {

// Connection 8 s, every answer (and every pause while sending) 30 s.
inline constexpr webdav::DavLimits kRoomPushLimits{8000, 30000};

// "http://" + authority + "/" + the share and the segments, each percent-encoded on its
// own, joined with "/"; no trailing "/".
QString roomShareUri(const QString& host, const QString& share, const QStringList& segments);

// Where a file `relative` to the pushed folder goes inside the share: its segments
// after the leading share copies are dropped; none for a file that is not pushed (a
// hidden segment, nothing left).
std::optional<QStringList> roomPushSegments(const QString& relative, const QString& share);

QCoro::Task<RoomPushResult> pushRoomOutputs(QString host, QString dir, QString share,
                                            webdav::DavLimits limits = kRoomPushLimits);

// The pusher the app hands to the chat service.
class DavRoomOutputPusher final : public RoomOutputPusher {
  public:
    QCoro::Task<RoomPushResult> pushRoomOutputs(QString host, QString dir, QString share) override;
};

}  // namespace vq::app
