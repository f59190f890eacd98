#include "chat/files/share_pins.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "chat/chat_service.h"

namespace vq::app {

struct RoomSharePins::Held {
    vq::Fd fd;  // O_PATH | O_DIRECTORY
    dev_t dev = 0;
    ino_t ino = 0;
};

RoomSharePins::RoomSharePins() = default;
RoomSharePins::~RoomSharePins() = default;

namespace {

using HeldFolder = RoomSharePins::Held;
using PinTable = QHash<QString, std::shared_ptr<HeldFolder>>;

PinTable& pinTableOf(const ChatService& service) {
    return service.sharePins().table();
}

QString pinKeyOf(const QString& path) {
    return QDir::cleanPath(path);
}

// The folder at `path` as it stands, a link at its end never followed.
std::shared_ptr<HeldFolder> openHeldFolder(const QString& path, int* error) {
    auto pin = std::make_shared<HeldFolder>();
    pin->fd = vq::Fd(
        ::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!pin->fd || ::fstat(pin->fd.get(), &st) != 0) {
        *error = errno;
        return nullptr;
    }
    pin->dev = st.st_dev;
    pin->ino = st.st_ino;
    return pin;
}

}  // namespace

PinState pinRoomShare(const ChatService& service, const QString& path, bool madeNow) {
    if (path.trimmed().isEmpty()) return PinState::missing;
    PinTable& pins = pinTableOf(service);
    const QString key = pinKeyOf(path);
    int error = 0;
    std::shared_ptr<HeldFolder> now = openHeldFolder(key, &error);
    if (!now) return error == ENOENT ? PinState::missing : PinState::replaced;
    const auto held = pins.constFind(key);
    if (madeNow || held == pins.constEnd()) {
        pins.insert(key, now);
        return PinState::pinned;
    }
    return (*held)->dev == now->dev && (*held)->ino == now->ino ? PinState::pinned
                                                                : PinState::replaced;
}

PinState roomSharePin(const ChatService& service, const QString& path) {
    return pinRoomShare(service, path, false);
}

BeneathOpen openInRoomShare(const ChatService& service, const QString& share, const QString& path,
                            int flags, mode_t mode) {
    BeneathOpen out;
    const PinState state = roomSharePin(service, share);
    if (state != PinState::pinned) {
        out.error = state == PinState::missing ? ENOENT : EXDEV;
        return out;
    }
    const QString base = pinKeyOf(share);
    const QString target = pinKeyOf(path);
    if (!target.startsWith(base + u'/')) {
        out.error = EXDEV;
        return out;
    }
    const QByteArray rel = QFile::encodeName(target.mid(base.size() + 1));
    const std::shared_ptr<HeldFolder> pin = pinTableOf(service).value(base);
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, pin->fd.get(), rel.constData(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0)
        out.error = errno;
    else
        out.fd = vq::Fd(int(fd));
    return out;
}

int statusForOpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return 404;
        case EXDEV:
        case ELOOP:
        case EACCES:
        case EPERM:
            return 403;
        default:
            return 500;
    }
}

}  // namespace vq::app
