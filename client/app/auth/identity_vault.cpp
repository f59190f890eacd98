#include "auth/identity_vault.h"

#include <QFile>

#include <stdexcept>

#include "util/app_paths.h"

namespace vq::app {
namespace {

// Copies whole and private; false with the reason otherwise.
bool copyPrivate(const QString& from, const QString& to, QString* error) {
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = source.errorString();
        return false;
    }
    return writePrivateFile(to, source.readAll(), error);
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
        QString error;
        if (!copyPrivate(from, vaultDir(account) + u'/' + name, &error))
            throw std::runtime_error(
                QStringLiteral("could not archive %1: %2").arg(name, error).toStdString());
    }
}

bool IdentityVault::restore(qint64 account, const QStringList& names) const {
    if (!hasArchive(account)) return false;
    for (const QString& name : names) {
        const QString from = vaultDir(account) + u'/' + name;
        if (!QFile::exists(from)) continue;
        QString error;
        if (!copyPrivate(from, dir_ + u'/' + name, &error)) return false;
    }
    return true;
}

}  // namespace vq::app
