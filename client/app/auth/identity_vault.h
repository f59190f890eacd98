#pragma once
// One archived device identity per account, so that signing in to another account on
// this computer neither mixes identities nor loses the old one: "identities/<account>/"
// in the app directory holds copies of the identity files.
#include <QString>
#include <QStringList>

namespace vq::app {

// The five files that make up this device's identity and registration.
QStringList identityFileNames();

class IdentityVault {
  public:
    explicit IdentityVault(const QString& supportDir);

    // The account's vault holds an identity key.
    bool hasArchive(qint64 account) const;
    // Copies each listed file that exists in the app directory into the account's
    // vault (0700), replacing older copies (0600). Throws std::runtime_error naming the
    // file that could not be copied.
    void archive(qint64 account, const QStringList& names) const;
    // Copies each listed file that the vault holds back into the app directory; false
    // when the vault has no identity key or a copy failed.
    bool restore(qint64 account, const QStringList& names) const;

    QString vaultDir(qint64 account) const;

  private:
    QString dir_;
};

}  // namespace vq::app
