#pragma once
// Folder work of the room tree, done off the event loop (QtConcurrent::run, awaited):
// sizing a room's folder before a move, finding a free folder name, copying a tree where
// a rename cannot go. Links are never followed: a room folder may hold links into the
// user's other folders, and those stay where they point.
#include <QString>

#include <stdexcept>

namespace vq::app {

struct FolderSize {
    qint64 files = 0;
    qint64 bytes = 0;
    // Length in characters of the longest path met, the folder's own included.
    qint64 longestPath = 0;
};

// Walks `folder`; a listing that fails midway keeps what it counted.
FolderSize measureFolder(const QString& folder);

// `parent`/`name` when nothing exists there, else the first free `parent`/`name`-n for n
// from 2; n = 999 is answered untested. Creates nothing.
QString uniqueRoomDirPath(const QString& parent, const QString& name);

struct CopyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Copies the tree under `source` into `target` (made with its parents). A file already
// at its destination is kept and not counted: nothing is ever overwritten. Answers the
// number of files copied; throws CopyError on the first failure (what was copied stays).
qint64 copyDirInto(const QString& source, const QString& target);

}  // namespace vq::app
