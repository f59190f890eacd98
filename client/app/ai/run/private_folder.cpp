#include "ai/run/private_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vq::app {

std::expected<std::optional<FolderOwner>, QString> privateFolderOwner(const QString& runAs,
                                                                      uid_t self) {
    const QString name = runAs.trimmed();
    if (name.isEmpty()) return std::optional<FolderOwner>();
    const QByteArray raw = name.toLocal8Bit();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size_t(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwnam_r(raw.constData(), &pw, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        return std::unexpected(QStringLiteral("cannot look up user %1: %2")
                                   .arg(name, QString::fromLocal8Bit(std::strerror(rc))));
    if (!found) return std::unexpected(QStringLiteral("no user named %1").arg(name));
    if (pw.pw_uid == self) return std::optional<FolderOwner>();
    return std::optional<FolderOwner>(FolderOwner{pw.pw_uid, pw.pw_gid});
}

std::optional<QString> handPrivateFolderTo(const QString& path, const QString& runAs) {
    const auto owner = privateFolderOwner(runAs, geteuid());
    if (!owner) return owner.error();
    const QByteArray p = path.toLocal8Bit();
    if (*owner && chown(p.constData(), (*owner)->uid, (*owner)->gid) != 0)
        return QStringLiteral("cannot hand %1 to %2: %3")
            .arg(path, runAs.trimmed(), QString::fromLocal8Bit(std::strerror(errno)));
    if (chmod(p.constData(), S_IRWXU) != 0)
        return QStringLiteral("cannot close %1 to others: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

}  // namespace vq::app
