#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "vq/common/error.h"

namespace vq {

// Writes `data` to `path` so that readers see either the old or the new content:
// a temporary file created exclusively beside it with `mode`, fsync, rename, fsync
// of the directory.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               mode_t mode);

// Writes a secret file that must not exist yet: exclusive temporary file (0600),
// fsync, then a rename that never replaces an existing file. True when this call
// created the file, false when one was already there (the caller re-reads it).
Result<bool> write_new_secret_file(const std::filesystem::path& path, std::string_view data);

// Writes all of `data` to `fd`, resuming after short writes and EINTR.
Result<void> write_all(int fd, std::string_view data);

// Makes a rename or link in `dir` durable; best effort ("" is the current directory).
void fsync_dir(const std::filesystem::path& dir);

// Whole-file read; NotFound when missing.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates the directory and its parents; the last component gets `mode` exactly
// (umask does not apply), also when it already existed.
Result<void> ensure_dir(const std::filesystem::path& dir, mode_t mode);

}  // namespace vq
