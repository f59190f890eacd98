#pragma once
// A private working folder (mode 0700) for an engine run that has no room folder. When
// the app runs the engine as another user (under sudo, as the desktop user), that user
// must own the folder to work in it; it stays closed to everyone else.
#include <QString>

#include <sys/types.h>
#include <expected>
#include <optional>

namespace vq::app {

struct FolderOwner {
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const FolderOwner&, const FolderOwner&) = default;
};

// Whom a folder made by this process (user `self`) must be handed to so that an engine
// run as `runAs` can use it: none when the engine runs as this process's user (empty
// `runAs`, or the same account), else that account's user and primary group; an error
// text when there is no such account.
std::expected<std::optional<FolderOwner>, QString> privateFolderOwner(const QString& runAs,
                                                                      uid_t self);

// Makes `path` usable by the user engines run as (see privateFolderOwner), owner only.
// Returns an error text when it cannot.
std::optional<QString> handPrivateFolderTo(const QString& path, const QString& runAs);

}  // namespace vq::app
