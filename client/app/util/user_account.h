#pragma once
// Looking up a local account by its login name.
#include <QString>

#include <sys/types.h>
#include <expected>
#include <optional>

namespace vq::app {

struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;  // primary group
};

// The account of that login name; none when there is no such account, the system's error
// text when the lookup itself failed.
std::expected<std::optional<UserAccount>, QString> userAccountByName(const QString& name);

}  // namespace vq::app
