#include "vq/common/error.h"

#include <cerrno>
#include <cstring>

namespace vq {

ErrorKind kind_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return ErrorKind::ConnectionRefused;
        case ECONNRESET:
            return ErrorKind::ConnectionReset;
        case ECONNABORTED:
            return ErrorKind::ConnectionAborted;
        case EADDRINUSE:
            return ErrorKind::AddrInUse;
        case EAGAIN:
            return ErrorKind::WouldBlock;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case EINVAL:
            return ErrorKind::InvalidInput;
        default:
            return ErrorKind::Other;
    }
}

Error error_from_errno(int err, const std::string& context) {
    std::string msg = std::strerror(err);
    msg += " (os error " + std::to_string(err) + ")";
    if (!context.empty()) msg = context + ": " + msg;
    return Error{kind_from_errno(err), std::move(msg)};
}

}  // namespace vq
