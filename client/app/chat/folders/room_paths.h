#pragma once
// Where rooms and members keep their folders, as plain path arithmetic: the names a
// room title or an e-mail becomes, the fixed sub-folders of a room and of a member
// folder in their two language sets, and the collision rules for new folders and
// attachment files. Everything but roomAttachmentPath (which looks at the disk) is pure.
//
//   <public host root>/                      ~/corvane by default
//     <e-mail>/                              member folder (the owner's is the room root)
//       .corvane/chat/                       that account's chat store as a guest
//       My AI/첨부/                          the account's AI folder and its attachments
//       <room>/                              room folder, named from the title
//         <room>-share/                      what the room's members see
//           attach|첨부/  docs|문서/recordings|녹음/
//
// Input paths may use "/" or "\" as separators; every path built here uses "/".
#include <QDate>
#include <QString>

#include <functional>
#include <optional>

namespace vq::app::rooms {

struct RoomDirNames {
    QString lang, tempPrefix, tempBase, attach, docs, recordings, minutes;
    // English for "en" (trimmed), Korean for anything else, absence included.
    static const RoomDirNames& of(const QString& lang);
    static const RoomDirNames& english();
    static const RoomDirNames& korean();
};

bool isSeparator(QChar c);
// `dir` without trailing separators, "/", `name`.
QString joinPath(const QString& dir, const QString& name);
// The last non-empty segment; "" when there is none.
QString baseName(const QString& path);
// Cut before the last separator; "" when that is at index 0 or missing.
QString parentDir(const QString& path);
// Strict descendants only; false when either is empty.
bool isUnder(const QString& path, const QString& root);
// Only trailing separators go: on Linux a "\" may be part of a name.
QString normPath(const QString& path);
bool samePath(const QString& a, const QString& b);

QString roomShareDirName(const QString& roomFolder);
QString roomShareDirPath(const QString& roomFolder);
bool isRoomSharePath(const QString& path);
QString roomAttachDirPath(const QString& roomFolder, const QString& lang);
QString roomDocsDirPath(const QString& roomFolder, const QString& lang);
QString roomRecordingDirPath(const QString& roomFolder, const QString& lang);

bool isTempRoomDirName(const QString& name);
// A room still without a title of its own ("" or one of the new room's default titles).
bool isUnnamedRoomTitle(const QString& title);
// The prefix and the last four ASCII letters or digits of the seed ("0000" for none).
QString tempRoomDirName(const QString& seed, const QString& lang);
// A folder name from a room title: reserved characters and controls out, at most 80
// UTF-16 units, blanks as "_", never "." or "..", never a reserved device name.
QString sanitizeRoomDirName(const QString& title, const QString& lang);

// The last segment of a name sent by someone else (split at "/" or "\"), trimmed;
// "attachment" for an empty one, "." or "..".
QString attachmentBaseName(const QString& name);
// The first of dir/base, dir/stem (2).ext .. dir/stem (999).ext for which `taken` is
// false; (999) is answered untested. A dot that is the first character starts no
// extension.
QString freeAttachmentPath(const QString& dir, const QString& baseName,
                           const std::function<bool(const QString&)>& taken);
// A free path for a file landing in `dir`: "<yyMMdd>_<name>", then " (2)" .. " (999)"
// before the extension. Creates nothing.
QString roomAttachmentPath(const QString& dir, const QString& fileName,
                           QDate today = QDate::currentDate());

namespace MemberFolder {
QString privateDirFor(const QString& root);
QString chatDirFor(const QString& root);
QString myAiDirFor(const QString& root);
QString myAiAttachDirFor(const QString& root);
QString legacyAttachDirFor(const QString& root);
QString legacyCloudDirFor(const QString& root);
// Reserved characters and controls as "_", trailing blanks and dots gone, 120 units.
QString dirNameForEmail(const QString& email);
bool isMemberDirName(const QString& name);
std::optional<QString> pathFor(const QString& root, const QString& email);
}  // namespace MemberFolder

}  // namespace vq::app::rooms
