#pragma once
// What the chat room service uses of the room host's periphery besides the keep-awake
// hold (chat_seams.h): the mount of this account's member folder on a public host, and
// moving a guest room's outputs into the room's share on its host. The room host
// implements both (room_host/host_member_mount.h, room_host/room_share_push.h); the app
// hands them in, so the service is tested with fakes and they without the service.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "util/json_fields.h"

namespace vq::app {

// Where a public host keeps this account's member folder: the answer of its
// GET "/memberdir", {"share": share name, "path": the folder inside the share}.
struct HostMemberDirInfo {
    QString share;
    QString path;

    // Both texts trimmed; none when the share is empty. A member that is not a text
    // throws json::FieldError (a null one reads as absent).
    static std::optional<HostMemberDirInfo> fromJson(const json::Json& j) {
        if (!j.is_object()) throw json::FieldError("member folder answer is not an object");
        HostMemberDirInfo out{json::text(j, "share").trimmed(), json::text(j, "path").trimmed()};
        if (out.share.isEmpty()) return std::nullopt;
        return out;
    }
    json::Json toJson() const {
        json::Json j;
        j["share"] = share.toStdString();
        j["path"] = path.toStdString();
        return j;
    }
    bool operator==(const HostMemberDirInfo&) const = default;
};

// The process-wide mount of this device's member folder on its room host.
class HostMemberMount {
  public:
    virtual ~HostMemberMount() = default;
    // host address + "|" + share name of the last mount asked for.
    virtual std::optional<QString> key() const = 0;
    // The mounted local folder, or none.
    virtual std::optional<QString> path() const = 0;
    // An attempt for key() was made (or the mount was declared unreachable).
    virtual bool tried() const = 0;
    // Why the last attempt failed, or none.
    virtual std::optional<QString> error() const = 0;
    // The mounted folder of `info`'s share on `host`, or none; never throws. A key that
    // failed is not tried again until reset() or another key.
    virtual QCoro::Task<std::optional<QString>> ensure(QString host, HostMemberDirInfo info) = 0;
    // The mounted folder proved unusable: no path, `reason` as the error, no new attempt.
    virtual void markUnreachable(QString reason) = 0;
    // Forgets the mount (and lets go of what this process mounted): the next ensure()
    // tries again.
    virtual void reset() = 0;
};

// What one push of a room's outputs did.
struct RoomPushResult {
    int pushed = 0;              // accepted by the host and deleted here
    int left = 0;                // still here
    std::optional<QString> err;  // the first failure
    QString text() const {
        QString out = QStringLiteral("pushed=%1 left=%2").arg(pushed).arg(left);
        if (err) out += QStringLiteral(" err=") + *err;
        return out;
    }
};

// Moves the files of a local folder into a share of a room's host; never throws.
class RoomOutputPusher {
  public:
    virtual ~RoomOutputPusher() = default;
    virtual QCoro::Task<RoomPushResult> pushRoomOutputs(QString host, QString dir,
                                                        QString share) = 0;
};

}  // namespace vq::app
