#include "share/backup_folder_rules.h"

#include <QDir>
#include <QRegularExpression>

#include <pwd.h>
#include <unistd.h>

#include "share/backup_texts.h"

namespace vq::app {

namespace {

const QString kSystemDisk = QStringLiteral("시스템 디스크");
const QString kDriveWord = QStringLiteral(" 드라이브");
const QString kFolderWord = QStringLiteral("폴더");

bool isDriveLetter(const QString& p) {
    return p.size() == 2 && p[1] == u':' && p[0].isLetter() && p[0].unicode() < 128;
}

bool atOrBelow(const QString& p, const QString& dir) {
    return p == dir || p.startsWith(dir + u'/');
}

// The parts of an absolute path split at "/" (the first one empty).
QStringList partsOf(const QString& p) {
    return p.split(u'/');
}

bool linuxSystemRoot(const QString& p) {
    if (!p.startsWith(u'/')) return false;
    const QStringList parts = partsOf(p);
    const QString first = parts.value(1);
    static const QStringList trees = {QStringLiteral("proc"), QStringLiteral("sys"),
                                      QStringLiteral("dev"),  QStringLiteral("boot"),
                                      QStringLiteral("usr"),  QStringLiteral("etc"),
                                      QStringLiteral("bin"),  QStringLiteral("sbin")};
    if (trees.contains(first)) return true;
    if (first.startsWith(QStringLiteral("lib"))) return true;
    // Removable drives are mounted under /run/media; the rest of /run is runtime state.
    if (first == u"run") return !atOrBelow(p, QStringLiteral("/run/media"));
    return p == u"/var";
}

bool macSystemRoot(const QString& p) {
    return atOrBelow(p, QStringLiteral("/System")) || p == u"/private" || p == u"/Library";
}

// A folder directly inside one of the folders drives are mounted in.
bool volumeFolder(const QString& p, FolderRuleSet set) {
    const QStringList parts = partsOf(p);
    if (parts.isEmpty() || !parts.first().isEmpty()) return false;
    if (set == FolderRuleSet::macos) return parts.size() == 3 && parts[1] == u"Volumes";
    if (parts.size() == 3) return parts[1] == u"mnt" && !parts[2].isEmpty();
    if (parts.size() == 4)
        return parts[1] == u"media" && !parts[2].isEmpty() && !parts[3].isEmpty();
    if (parts.size() == 5)
        return parts[1] == u"run" && parts[2] == u"media" && !parts[3].isEmpty() &&
               !parts[4].isEmpty();
    return false;
}

QStringList subfolders(const QString& fsRoot, const QString& dir) {
    QStringList out;
    // Unsorted: the order the system lists them in; a symlink to a folder counts.
    const QStringList names =
        QDir(fsRoot + dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& n : names) out.append(dir + u'/' + n);
    return out;
}

}  // namespace

FolderRuleEnv FolderRuleEnv::current() {
    FolderRuleEnv env;
#ifdef Q_OS_MACOS
    env.set = FolderRuleSet::macos;
#endif
    env.home = qEnvironmentVariable("HOME");
    if (const passwd* pw = getpwuid(geteuid())) env.user = QString::fromLocal8Bit(pw->pw_name);
    if (env.user.isEmpty()) env.user = qEnvironmentVariable("USER");
    return env;
}

QString FolderVerdict::title() const {
    switch (kind) {
        case Kind::systemRoot:
            return tr(backup_texts::kSystemRootTitle);
        case Kind::macProtected:
            return tr(backup_texts::kProtectedTitle);
        case Kind::volumeRoot:
            return tr(backup_texts::kVolumeTitle);
        case Kind::ok:
            break;
    }
    return {};
}

QString FolderVerdict::body() const {
    switch (kind) {
        case Kind::systemRoot:
            return tr(backup_texts::kSystemRootBody);
        case Kind::macProtected:
            return tr(backup_texts::kProtectedBody);
        case Kind::volumeRoot:
            return tr(backup_texts::volumeBody(drive));
        case Kind::ok:
            break;
    }
    return {};
}

QString FolderVerdict::kindName() const {
    switch (kind) {
        case Kind::systemRoot:
            return QStringLiteral("systemRoot");
        case Kind::macProtected:
            return QStringLiteral("macProtected");
        case Kind::volumeRoot:
            return QStringLiteral("volumeRoot");
        case Kind::ok:
            break;
    }
    return QStringLiteral("ok");
}

QString normFolderPath(const QString& path) {
    QString p = path;
    p.replace(u'\\', u'/');
    while (p.size() > 1 && p.endsWith(u'/')) p.chop(1);
    return p;
}

FolderVerdict judgeFolder(const QString& path, const FolderRuleEnv& env) {
    const QString p = normFolderPath(path);
    FolderVerdict v;
    const bool mac = env.set == FolderRuleSet::macos;
    if (mac ? macSystemRoot(p) : linuxSystemRoot(p)) {
        v.kind = FolderVerdict::Kind::systemRoot;
    } else if (isMacProtected(path, mac, env.home)) {
        v.kind = FolderVerdict::Kind::macProtected;
    } else if (isVolumeRoot(path, env)) {
        v.kind = FolderVerdict::Kind::volumeRoot;
        v.drive = driveDisplayName(path, env);
    }
    return v;
}

bool isMacProtected(const QString& path, bool onMac, const QString& home) {
    if (!onMac) return false;
    const QString h = normFolderPath(home);
    if (h.isEmpty()) return false;
    const QString p = normFolderPath(path);
    for (const char* name : {"Desktop", "Documents", "Downloads"})
        if (atOrBelow(p, h + u'/' + QLatin1String(name))) return true;
    return atOrBelow(p, QStringLiteral("/Volumes"));
}

bool isVolumeRoot(const QString& path, const FolderRuleEnv& env) {
    const QString p = normFolderPath(path);
    if (p.isEmpty() || p == u"/" || isDriveLetter(p)) return true;
    return volumeFolder(p, env.set);
}

QString driveDisplayName(const QString& path, const FolderRuleEnv& env) {
    const QString p = normFolderPath(path);
    if (isDriveLetter(p)) return p.left(1).toUpper() + kDriveWord;
    if (p.isEmpty() || p == u"/") return kSystemDisk;
    if (volumeFolder(p, env.set)) return sanitizeRootName(p.section(u'/', -1));
    return sanitizeRootName(p);
}

QString defaultRootName(const QString& path, const FolderRuleEnv& env) {
    if (isVolumeRoot(path, env)) return driveDisplayName(path, env);
    const QStringList segments = normFolderPath(path).split(u'/', Qt::SkipEmptyParts);
    if (segments.isEmpty()) return kFolderWord;
    return sanitizeRootName(segments.last());
}

QStringList listDrives(const FolderRuleEnv& env) {
    QStringList drives{QStringLiteral("/")};
    if (env.set == FolderRuleSet::macos) {
        drives += subfolders(env.fsRoot, QStringLiteral("/Volumes"));
        return drives;
    }
    if (!env.user.isEmpty() && !env.user.contains(u'/')) {
        drives += subfolders(env.fsRoot, QStringLiteral("/media/") + env.user);
        drives += subfolders(env.fsRoot, QStringLiteral("/run/media/") + env.user);
    }
    drives += subfolders(env.fsRoot, QStringLiteral("/mnt"));
    return drives;
}

QString sanitizeRootName(const QString& name) {
    static const QRegularExpression bad(QStringLiteral("[\\\\/:*?\"<>|]"));
    static const QRegularExpression edges(QStringLiteral("^[. ]+|[. ]+$"));
    QString s = name;
    s.replace(bad, QStringLiteral("_"));
    s.remove(edges);
    return s.isEmpty() ? QStringLiteral("backup") : s;
}

}  // namespace vq::app
