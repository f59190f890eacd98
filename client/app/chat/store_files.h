#pragma once
// The chat store's file primitives. Folders are made 0700 and files 0600: they hold the
// account's conversations. Every store file is replaced through one writer: a temporary
// file next to it (exclusive, not following links), flushed to disk, renamed over the
// old one, so a crash leaves the old content or the new, never a torn file.
#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>
#include <nlohmann/json.hpp>

namespace vq::app {

class AppTime;

struct StoreWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Creates the folder and its missing parents, each new one 0700. False when it cannot.
bool ensurePrivateDir(const QString& path);

// The whole file; none when it is missing or cannot be read.
std::optional<QByteArray> readStoreFile(const QString& path);
// The file read as strict JSON; none when it is missing, unreadable or no JSON.
std::optional<nlohmann::ordered_json> readStoreJson(const QString& path);

// Replaces `path` with `bytes`: temporary "<path>.<pid>.<n>.tmp", fsync, rename. A rename
// that fails is tried again after 40, 80 and 160 ms of `time`; after the fourth failure
// the bytes are written to `path` directly and the temporary file removed. Throws
// StoreWriteError when the temporary file or the direct write cannot be written.
QCoro::Task<> writeFileAtomic(QString path, QByteArray bytes, AppTime& time);
// The two halves of it, for a writer that writes the temporary file off the event loop
// (a long thread's copy takes a while to reach the disk): the temporary file written and
// synced (its path; throws StoreWriteError, leaving none), then put in place.
QString writeTempFor(const QString& path, const QByteArray& bytes);
QCoro::Task<> moveTempInto(QString temp, QString path, QByteArray bytes, AppTime& time);

// Moves a file or a folder; where a rename cannot (another file system), copies it
// (folders recursively, links skipped) and removes the original once the copy is whole.
// False when nothing was moved; a partial copy is removed again.
bool moveOrCopy(const QString& from, const QString& to);

// Copies a folder's files and folders into `to` (made when missing, private), links
// skipped. False at the first that cannot be copied; what was copied stays.
bool copyTree(const QString& from, const QString& to);

}  // namespace vq::app
