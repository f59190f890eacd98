#include "ai/run/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "util/user_account.h"

namespace vq::app {

std::expected<std::optional<FolderOwner>, QString> privateFolderOwner(const QString& runAs,
                                                                      uid_t self) {
    const QString name = runAs.trimmed();
    if (name.isEmpty()) return std::optional<FolderOwner>();
    const auto account = userAccountByName(name);
    if (!account)
        return std::unexpected(
            QStringLiteral("cannot look up user %1: %2").arg(name, account.error()));
    if (!*account) return std::unexpected(QStringLiteral("no user named %1").arg(name));
    const UserAccount& user = **account;
    if (user.uid == self) return std::optional<FolderOwner>();
    return std::optional<FolderOwner>(FolderOwner{user.uid, user.gid});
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
