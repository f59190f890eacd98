#include "auth/identity_vault.h"

#include <QFile>

#include <stdexcept>

#include "util/app_paths.h"

namespace vq::app {
namespace {

// Copies whole and private.
FileResult copyPrivate(const QString& from, const QString& to) {
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) return std::unexpected(source.errorString());
    return writePrivateFile(to, source.readAll());
}

}  // namespace

QStringList identityFileNames() {
    return {QStringLiteral("vq_registration.json"), QStringLiteral("vq_identity_key.bin"),
            QStringLiteral("vq_wg_private.hex"), QStringLiteral("vq_wg_port"),
            QStringLiteral("vq_virtual_id")};
}

IdentityVault::IdentityVault(const QString& supportDir) : dir_(supportDir) {}

QString IdentityVault::vaultDir(qint64 account) const {
    return dir_ + QStringLiteral("/identities/") + QString::number(account);
}

bool IdentityVault::hasArchive(qint64 account) const {
    return QFile::exists(vaultDir(account) + QStringLiteral("/vq_identity_key.bin"));
}

void IdentityVault::archive(qint64 account, const QStringList& names) const {
    for (const QString& name : names) {
        const QString from = dir_ + u'/' + name;
        if (!QFile::exists(from)) continue;
        if (auto copied = copyPrivate(from, vaultDir(account) + u'/' + name); !copied)
            throw std::runtime_error(
                QStringLiteral("could not archive %1: %2").arg(name, copied.error()).toStdString());
    }
}

bool IdentityVault::restore(qint64 account, const QStringList& names) const {
    if (!hasArchive(account)) return false;
    for (const QString& name : names) {
        const QString from = vaultDir(account) + u'/' + name;
        if (!QFile::exists(from)) continue;
        if (!copyPrivate(from, dir_ + u'/' + name)) return false;
    }
    return true;
}

}  // namespace vq::app
