#pragma once
// How a folder chosen for backup is treated before it becomes a backup root: refused (a
// system folder), added only after a warning (a protected folder, an external volume, a
// whole drive), or taken silently; and how roots and drives are named.
//
// Two rule sets: the macOS one the product was designed on (/System, /Volumes, the
// protected Desktop/Documents/Downloads) and this platform's (system trees such as /usr
// and /proc, drives mounted under /media/<user>, /run/media/<user> and /mnt, nothing
// protected). Both read only the path, HOME, the user's name and the mounted drives, so
// they are tested as tables.
//
//   const FolderVerdict v = judgeFolder(path);     // this platform's rules, HOME, USER
//   if (v.kind != FolderVerdict::Kind::ok) ask(v.title(), v.body());

#include <QString>
#include <QStringList>

namespace vq::app {

enum class FolderRuleSet { macos, linuxDesktop };

struct FolderRuleEnv {
    FolderRuleSet set = FolderRuleSet::linuxDesktop;
    QString home;  // HOME; empty: nothing is protected
    QString user;  // login name, naming the per-user drive folders
    // Prefix of every folder listDrives() reads (tests put a fixture tree there).
    QString fsRoot;

    // This platform's set with HOME and the login name of the process.
    static FolderRuleEnv current();
};

struct FolderVerdict {
    enum class Kind { ok, systemRoot, macProtected, volumeRoot };
    Kind kind = Kind::ok;
    // For volumeRoot: the drive's display name the body names.
    QString drive;

    // In the current interface language; empty for ok.
    QString title() const;
    QString body() const;
    // "ok", "systemRoot", "macProtected", "volumeRoot".
    QString kindName() const;
};

// Backslashes become "/", trailing "/" dropped while longer than one character.
QString normFolderPath(const QString& path);

FolderVerdict judgeFolder(const QString& path, const FolderRuleEnv& env = FolderRuleEnv::current());
// Desktop, Documents or Downloads under `home`, or anything under /Volumes; only with
// `onMac`, and never with an empty home.
bool isMacProtected(const QString& path, bool onMac, const QString& home);
bool isVolumeRoot(const QString& path, const FolderRuleEnv& env = FolderRuleEnv::current());
QString driveDisplayName(const QString& path, const FolderRuleEnv& env = FolderRuleEnv::current());
QString defaultRootName(const QString& path, const FolderRuleEnv& env = FolderRuleEnv::current());
// "/" first, then the drives mounted for the user, as the system lists them.
QStringList listDrives(const FolderRuleEnv& env = FolderRuleEnv::current());
// A root name that any file system takes: \ / : * ? " < > | become "_", leading and
// trailing dots and blanks go, nothing left gives "backup".
QString sanitizeRootName(const QString& name);

}  // namespace vq::app
