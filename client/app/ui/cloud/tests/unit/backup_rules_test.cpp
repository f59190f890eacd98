// The backup folder rules and the backup screen's status lines, as tables.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "cloud_test_util.h"
#include "i18n/tr.h"
#include "share/backup_folder_rules.h"
#include "share/backup_settings.h"

using namespace vq::app;
using Kind = FolderVerdict::Kind;
using vq::app::cloud::test::LangScope;

namespace {

FolderRuleEnv mac(const QString& home) {
    return {FolderRuleSet::macos, home, QStringLiteral("ann"), {}};
}

FolderRuleEnv lin(const QString& home = QStringLiteral("/home/u")) {
    return {FolderRuleSet::linuxDesktop, home, QStringLiteral("u"), {}};
}

TEST(BackupFolderRules, MacSetJudgesAsDesigned) {
    const struct {
        const char* path;
        const char* home;
        Kind kind;
    } cases[] = {
        {"/System/Library/Fonts", "/Users/ann", Kind::systemRoot},
        {"/System", "/Users/ann", Kind::systemRoot},
        {"/Library", "/Users/ann", Kind::systemRoot},
        {"/private", "/Users/ann", Kind::systemRoot},
        {"/Library/Fonts", "/Users/ann", Kind::ok},
        {"/private/tmp", "/Users/ann", Kind::ok},
        {"/Systems", "/Users/ann", Kind::ok},
        {"/Users/ann/Documents", "/Users/ann", Kind::macProtected},
        {"/Users/ann/Documents/Work", "/Users/ann", Kind::macProtected},
        {"/Users/ann/Desktop/", "/Users/ann/", Kind::macProtected},
        {"/Users/ann/Downloads", "/Users/ann", Kind::macProtected},
        {"/Users/ann/Documents2", "/Users/ann", Kind::ok},
        {"/Users/ann/Pictures", "/Users/ann", Kind::ok},
        {"/Volumes/Data", "/Users/ann", Kind::macProtected},
        {"/Volumes/Data/", "", Kind::volumeRoot},
        {"/Volumes/Data/sub", "", Kind::ok},
        {"/", "/Users/ann", Kind::volumeRoot},
        {"", "/Users/ann", Kind::volumeRoot},
        {"D:", "/Users/ann", Kind::volumeRoot},
        {"d:\\", "/Users/ann", Kind::volumeRoot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(int(judgeFolder(QString::fromUtf8(c.path), mac(QString::fromUtf8(c.home))).kind),
                  int(c.kind));
    }
}

TEST(BackupFolderRules, LinuxSetRefusesSystemTreesAndKnowsMountedDrives) {
    const struct {
        const char* path;
        Kind kind;
    } cases[] = {
        {"/proc/self", Kind::systemRoot},
        {"/proc", Kind::systemRoot},
        {"/sys/class", Kind::systemRoot},
        {"/dev", Kind::systemRoot},
        {"/boot/grub", Kind::systemRoot},
        {"/usr/share", Kind::systemRoot},
        {"/etc", Kind::systemRoot},
        {"/bin", Kind::systemRoot},
        {"/sbin/", Kind::systemRoot},
        {"/lib64", Kind::systemRoot},
        {"/lib/x", Kind::systemRoot},
        {"/run/user/1000", Kind::systemRoot},
        {"/var", Kind::systemRoot},
        {"/var/www", Kind::ok},
        {"/run/media", Kind::ok},
        {"/run/media/u/Data", Kind::volumeRoot},
        {"/media/u/Stick", Kind::volumeRoot},
        {"/mnt/backup", Kind::volumeRoot},
        {"/mnt/backup/photos", Kind::ok},
        {"/home/u/Documents", Kind::ok},
        {"/home/u/Desktop", Kind::ok},
        {"/Volumes/Data", Kind::ok},
        {"/System/Library", Kind::ok},
        {"/", Kind::volumeRoot},
        {"/usrlocal", Kind::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(int(judgeFolder(QString::fromUtf8(c.path), lin()).kind), int(c.kind));
    }
    EXPECT_FALSE(
        isMacProtected(QStringLiteral("/home/u/Documents"), false, QStringLiteral("/home/u")));
}

TEST(BackupFolderRules, VerdictTextsNameTheDrive) {
    for (vq::AppLang lang : {vq::AppLang::en, vq::AppLang::ko}) {
        LangScope scope(lang);
        const FolderVerdict root =
            judgeFolder(QStringLiteral("/"), mac(QStringLiteral("/Users/ann")));
        EXPECT_TRUE(root.body().contains(QStringLiteral("시스템 디스크")));
        const FolderVerdict d =
            judgeFolder(QStringLiteral("d:\\"), mac(QStringLiteral("/Users/ann")));
        EXPECT_TRUE(d.body().contains(QStringLiteral("D 드라이브")));
        EXPECT_FALSE(d.title().isEmpty());
    }
    LangScope en(vq::AppLang::en);
    EXPECT_EQ(judgeFolder(QStringLiteral("/usr"), lin()).title(),
              QStringLiteral("This folder cannot be backed up"));
    EXPECT_TRUE(judgeFolder(QStringLiteral("/home/u/x"), lin()).title().isEmpty());
}

TEST(BackupFolderRules, NamesOfRootsAndDrives) {
    const struct {
        const char* path;
        FolderRuleSet set;
        const char* name;
    } cases[] = {
        {"/Users/ann/My:Files ", FolderRuleSet::macos, "My_Files"},
        {"/Volumes/Data", FolderRuleSet::macos, "Data"},
        {"/", FolderRuleSet::macos, "시스템 디스크"},
        {".", FolderRuleSet::macos, "backup"},
        {"C:\\", FolderRuleSet::macos, "C 드라이브"},
        {"/run/media/u/My Disk", FolderRuleSet::linuxDesktop, "My Disk"},
        {"/mnt/a|b", FolderRuleSet::linuxDesktop, "a_b"},
        {"/home/u/Photos/", FolderRuleSet::linuxDesktop, "Photos"},
        {"/home/u/...", FolderRuleSet::linuxDesktop, "backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FolderRuleEnv env{c.set, QStringLiteral("/Users/ann"), QStringLiteral("u"), {}};
        EXPECT_EQ(defaultRootName(QString::fromUtf8(c.path), env), QString::fromUtf8(c.name));
    }
    EXPECT_EQ(sanitizeRootName(QStringLiteral("...")), QStringLiteral("backup"));
    EXPECT_EQ(sanitizeRootName(QStringLiteral(" a*b?. ")), QStringLiteral("a_b_"));
    EXPECT_EQ(driveDisplayName(QStringLiteral("/some/where"), lin()),
              QStringLiteral("_some_where"));
}

TEST(BackupFolderRules, ListDrivesStartsWithTheRootThenTheUsersDrives) {
    QTemporaryDir fs;
    ASSERT_TRUE(fs.isValid());
    for (const char* d : {"media/u/Stick", "media/other/Theirs", "run/media/u/Data", "mnt/nas"})
        ASSERT_TRUE(QDir().mkpath(fs.filePath(QString::fromUtf8(d))));
    FolderRuleEnv env = lin();
    env.fsRoot = fs.path();
    QStringList drives = listDrives(env);
    ASSERT_FALSE(drives.isEmpty());
    EXPECT_EQ(drives.first(), QStringLiteral("/"));
    drives.removeFirst();
    drives.sort();
    EXPECT_EQ(drives, (QStringList{QStringLiteral("/media/u/Stick"), QStringLiteral("/mnt/nas"),
                                   QStringLiteral("/run/media/u/Data")}));
    env.fsRoot = fs.filePath(QStringLiteral("nothing-here"));
    EXPECT_EQ(listDrives(env), QStringList{QStringLiteral("/")});
    FolderRuleEnv m = mac(QStringLiteral("/Users/ann"));
    ASSERT_TRUE(QDir().mkpath(fs.filePath(QStringLiteral("Volumes/Data"))));
    m.fsRoot = fs.path();
    EXPECT_EQ(listDrives(m), (QStringList{QStringLiteral("/"), QStringLiteral("/Volumes/Data")}));
}

// ---- status lines

service_client::BackupStatus statusOf(bool enabled, const char* host, int roots, const char* phase,
                                      int denied = 0) {
    service_client::BackupStatus s;
    s.phase = QString::fromUtf8(phase);
    s.config.enabled = enabled;
    s.config.targetHost = QString::fromUtf8(host);
    s.config.targetShare = QStringLiteral("Backups");
    s.config.targetLabel = QStringLiteral("mini");
    for (int i = 0; i < roots; ++i) {
        service_client::BackupRoot r;
        r.id = QStringLiteral("r%1").arg(i);
        r.name = QStringLiteral("R%1").arg(i);
        r.path = QStringLiteral("/home/u/R%1").arg(i);
        s.config.roots.append(r);
    }
    s.roots = roots;
    s.watching = roots;
    for (int i = 0; i < denied; ++i) {
        service_client::BackupRootState st;
        st.id = QStringLiteral("r%1").arg(i);
        st.state = QStringLiteral("denied");
        s.rootStates.append(st);
    }
    return s;
}

TEST(BackupStatusLines, PhaseLineAndShortPhaseKeepTheirOwnOrder) {
    LangScope en(vq::AppLang::en);
    const struct {
        service_client::BackupStatus status;
        const char* line;
        const char* shortPhase;
    } cases[] = {
        {statusOf(false, "h", 1, "watching"),
         "Set a folder and turn it on, and its contents are kept automatically", "Off"},
        {statusOf(true, "", 1, "watching", 1), "Choose a device to back up to",
         "Permission needed"},
        {statusOf(true, "", 1, "watching"), "Choose a device to back up to", "No target"},
        {statusOf(true, "h", 0, "watching"), "Add a folder to back up", "No folders"},
        {statusOf(true, "h", 2, "scanning", 1),
         "1 folder(s) blocked by permissions — [Open permissions] below", "Permission needed"},
        {statusOf(true, "h", 2, "scanning"), "Scanning folders…", "Scanning"},
        {statusOf(true, "h", 2, "waiting_target"),
         "Waiting — can't reach mini; will resume when it comes online", "Waiting"},
        {statusOf(true, "h", 2, "watching"), "Watching · sending to mini", "Watching"},
        {statusOf(true, "h", 2, "booting"), "Preparing…", "Preparing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(phaseLine(c.status), QString::fromUtf8(c.line));
        EXPECT_EQ(phaseShort(c.status), QString::fromUtf8(c.shortPhase));
    }
    auto sending = statusOf(true, "h", 1, "uploading");
    sending.pending = 7;
    EXPECT_EQ(phaseLine(sending), QStringLiteral("Sending — 7 left"));
    EXPECT_EQ(phaseShort(sending), QStringLiteral("Sending"));
    auto partly = statusOf(true, "h", 2, "watching");
    partly.watching = 1;
    EXPECT_EQ(phaseLine(partly),
              QStringLiteral("Watching · sending to mini (some folders checked periodically)"));
    partly.config.targetLabel.clear();
    EXPECT_EQ(
        phaseLine(partly),
        QStringLiteral("Watching · sending to Target device (some folders checked periodically)"));
    LangScope ko(vq::AppLang::ko);
    EXPECT_EQ(phaseLine(statusOf(true, "h", 2, "watching")),
              QStringLiteral("감시 중 · mini로 보냅니다"));
}

TEST(BackupSettings, UniqueNamesCountUpWithoutASeparator) {
    QList<service_client::BackupRoot> roots;
    EXPECT_EQ(uniqueName(roots, QStringLiteral("Photos")), QStringLiteral("Photos"));
    service_client::BackupRoot r;
    r.name = QStringLiteral("Photos");
    roots.append(r);
    EXPECT_EQ(uniqueName(roots, QStringLiteral("Photos")), QStringLiteral("Photos2"));
    for (int i = 2; i <= 98; ++i) {
        r.name = QStringLiteral("Photos") + QString::number(i);
        roots.append(r);
    }
    EXPECT_EQ(uniqueName(roots, QStringLiteral("Photos")), QStringLiteral("Photos99"));
    r.name = QStringLiteral("Photos99");
    roots.append(r);
    EXPECT_EQ(uniqueName(roots, QStringLiteral("Photos")), QStringLiteral("Photos"));
}

TEST(BackupSettings, TargetCandidatesAreOtherOnlineFolderCapableComputers) {
    auto device = [](qint64 vid, std::optional<qint64> seen, const char* os = "linux",
                     std::optional<qint64> from = std::nullopt, qint64 caps = 0) {
        coordinator::RemoteDevice d;
        d.virtualId = vid;
        d.deviceName = QStringLiteral("d%1").arg(vid);
        d.lastSeenAgoSecs = seen;
        d.osInfo = QString::fromUtf8(os);
        d.sharedFromAccount = from;
        d.sharedCapabilities = caps;
        return d;
    };
    const QList<coordinator::RemoteDevice> devices = {
        device(1, 5),                 // this device
        device(2, 45),                // in
        device(3, 46),                // too long ago
        device(4, std::nullopt),      // never seen
        device(5, 3, "android"),      // a phone
        device(6, 3, "ios"),          // a phone
        device(7, 3, "linux", 9, 2),  // shared without folder access
        device(8, 3, "linux", 9, 3),  // shared with folder access
    };
    QList<qint64> vids;
    for (const auto& d : targetCandidates(devices, 1)) vids.append(d.virtualId);
    EXPECT_EQ(vids, (QList<qint64>{2, 8}));
    LangScope en(vq::AppLang::en);
    EXPECT_EQ(
        withTarget({}, QStringLiteral("h"), QStringLiteral("s"), QStringLiteral("l"), QString())
            .myDevice,
        QStringLiteral("This computer"));
    EXPECT_EQ(withTarget({}, QStringLiteral("h"), QStringLiteral("s"), QStringLiteral("l"),
                         QStringLiteral("studio"))
                  .myDevice,
              QStringLiteral("studio"));
}

}  // namespace
