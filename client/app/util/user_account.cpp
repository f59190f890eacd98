#include "util/user_account.h"

#include <pwd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vq::app {

std::expected<std::optional<UserAccount>, QString> userAccountByName(const QString& name) {
    const QByteArray raw = name.toLocal8Bit();
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size_t(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwnam_r(raw.constData(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0) return std::unexpected(QString::fromLocal8Bit(std::strerror(rc)));
    if (!found) return std::optional<UserAccount>();
    return std::optional<UserAccount>(UserAccount{pw.pw_uid, pw.pw_gid});
}

}  // namespace vq::app
