#pragma once
// A room's share folder held as it was when this run made or first found it. What another
// account reads from it or uploads into it is opened beneath that descriptor with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a share folder (or a folder in it)
// swapped for a link, or for another folder at the same path, is never followed out of
// the room.
//
//   ensureRoomShareFolder ─▶ pinRoomShare (made now: pinned again; found: pinned once)
//   /file, /upload (another account) ─▶ openInRoomShare ─▶ the pin still at its path?
//                                       ─▶ openat2 beneath it
#include <QHash>
#include <QString>

#include <sys/types.h>

#include <memory>

#include "vq/common/fd.h"

namespace vq::app {

class ChatService;

// The share folders one chat service holds in this run, by their cleaned path.
class RoomSharePins {
  public:
    struct Held;
    RoomSharePins();
    ~RoomSharePins();
    QHash<QString, std::shared_ptr<Held>>& table() { return table_; }

  private:
    QHash<QString, std::shared_ptr<Held>> table_;
};

enum class PinState {
    pinned,    // the folder at the path is the one held
    replaced,  // a link or another folder stands at the path now
    missing,   // nothing there (yet)
};

// Holds the share folder at `path` for the service's run. `madeNow`: the caller just
// created it, so it is this run's folder whatever was held before.
PinState pinRoomShare(const ChatService& service, const QString& path, bool madeNow = false);

// Whether the folder at `path` is still the one held (pinning it when none is held).
PinState roomSharePin(const ChatService& service, const QString& path);

struct BeneathOpen {
    vq::Fd fd;
    int error = 0;  // errno when fd is not valid
};

// Opens `path`, which must lie inside the share folder `share` as text, beneath the held
// folder. EXDEV when the folder at `share` is no longer the one held or `path` is not
// inside it, ELOOP or EXDEV (from the kernel) for a link on the way.
BeneathOpen openInRoomShare(const ChatService& service, const QString& share, const QString& path,
                            int flags, mode_t mode = 0);

// Opens a file of the room for a caller of another account: beneath the room's share
// folder as this run holds it, or the very file /upload stored for the room in this run
// (no link, no other file put in its place). A regular file, or the errno of why not.
// (Defined with the attachments' book, attachments.cpp.)
BeneathOpen openForOtherAccount(const ChatService& service, const QString& roomId,
                                const QString& path);

// The HTTP status for an errno of openInRoomShare: 404 for what is not there, 403 for
// links and swapped folders, 500 else.
int statusForOpenError(int error);

}  // namespace vq::app
