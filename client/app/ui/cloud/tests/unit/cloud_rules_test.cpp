// Sizes, times, folder walks, the share rules and the received-backups scan.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <span>

#include "cloud_test_util.h"
#include "i18n/tr.h"
#include "share/backup_texts.h"
#include "ui/cloud/cloud_format.h"
#include "ui/cloud/cloud_rules.h"
#include "ui/cloud/cloud_texts.h"
#include "ui/cloud/received_backups.h"

using namespace vq::app;
using namespace vq::app::cloud;
using namespace vq::app::cloud::test;

namespace {

TEST(CloudTexts, EveryKeyHasFiveTexts) {
    const std::span<const vq::TextEntry> tables[] = {vq::cloud_texts::kTable,
                                                     vq::backup_texts::kTable};
    const std::span<const vq::ValueTextEntry> valueTables[] = {vq::cloud_texts::kValueTable,
                                                               vq::backup_texts::kValueTable};
    for (const auto& table : tables)
        for (const vq::TextEntry& e : table) {
            SCOPED_TRACE(e.key);
            for (const char* text :
                 {e.texts.ko, e.texts.en, e.texts.ja, e.texts.zh, e.texts.zhHant})
                EXPECT_TRUE(text && *text);
        }
    for (const auto& table : valueTables)
        for (const vq::ValueTextEntry& e : table) {
            SCOPED_TRACE(e.key);
            const vq::TextSet t = e.sample();
            for (const QString& text : {t.ko, t.en, t.ja, t.zh, t.zhHant})
                EXPECT_FALSE(text.isEmpty());
        }
}

TEST(CloudFormat, SizesAndTimes) {
    const struct {
        qint64 n;
        const char* text;
    } sizes[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1 KB"},
                 {1535, "1 KB"},
                 {1536, "2 KB"},
                 {1048575, "1024 KB"},
                 {1048576, "1.0 MB"},
                 {5347737, "5.1 MB"},
                 {1073741824, "1.0 GB"},
                 {1610612736, "1.5 GB"}};
    for (const auto& c : sizes) EXPECT_EQ(fmtBytes(c.n), QString::fromUtf8(c.text)) << c.n;

    // The program runs with TZ fixed (ctest sets it too).
    qputenv("TZ", "Asia/Seoul");
    tzset();
    const QDateTime now(QDate(2024, 3, 4), QTime(15, 30));
    LangScope en(vq::AppLang::en);
    EXPECT_EQ(fmtWhen(QDateTime(QDate(2024, 3, 4), QTime(9, 5)), now),
              QStringLiteral("Today 09:05"));
    EXPECT_EQ(fmtWhen(QDateTime(QDate(2024, 3, 3), QTime(23, 59)), now),
              QStringLiteral("3/3 23:59"));
    EXPECT_EQ(fmtWhen(QDateTime(QDate(2023, 12, 31), QTime(8, 0)), now),
              QStringLiteral("2023.12.31"));
    {
        LangScope ko(vq::AppLang::ko);
        EXPECT_EQ(fmtWhen(QDateTime(QDate(2024, 3, 4), QTime(0, 1)), now),
                  QStringLiteral("오늘 00:01"));
    }
    // The same instant is "today" in Seoul although it is yesterday in UTC.
    const QDateTime utcEvening(QDate(2024, 3, 3), QTime(16, 0), Qt::UTC);
    EXPECT_EQ(fmtWhen(utcEvening, now), QStringLiteral("Today 01:00"));

    EXPECT_EQ(backupWhen(0, now), QString());
    EXPECT_EQ(backupWhen(-5, now), QString());
    EXPECT_EQ(backupWhen(QDateTime(QDate(2024, 3, 4), QTime(9, 5)).toMSecsSinceEpoch(), now),
              QStringLiteral("09:05"));
    EXPECT_EQ(backupWhen(QDateTime(QDate(2024, 3, 3), QTime(9, 5)).toMSecsSinceEpoch(), now),
              QStringLiteral("3/3 09:05"));
}

TEST(CloudFormat, DirStatsFollowsNoLinksAndSkipsWhatItCannotRead) {
    QTemporaryDir dir, outside;
    ASSERT_TRUE(dir.isValid() && outside.isValid());
    const QDateTime older(QDate(2024, 1, 2), QTime(3, 4)), newest(QDate(2024, 2, 3), QTime(4, 5));
    writeFile(dir.filePath(QStringLiteral("a.txt")), 10, older);
    writeFile(dir.filePath(QStringLiteral("sub/deeper/b.bin")), 2000, newest);
    writeFile(dir.filePath(QStringLiteral("locked/c.txt")), 5, older);
    writeFile(outside.filePath(QStringLiteral("big.bin")), 100000, newest.addDays(30));
    ASSERT_EQ(
        symlink(qPrintable(outside.path()), qPrintable(dir.filePath(QStringLiteral("link-out")))),
        0);
    ASSERT_EQ(symlink(qPrintable(outside.filePath(QStringLiteral("big.bin"))),
                      qPrintable(dir.filePath(QStringLiteral("file-link")))),
              0);

    DirStats all = dirStats(dir.path());
    EXPECT_EQ(all.files, 3);
    EXPECT_EQ(all.bytes, 2015);
    ASSERT_TRUE(all.newest);
    EXPECT_EQ(*all.newest, newest);
    EXPECT_EQ(all.newestName, QStringLiteral("b.bin"));

    // An unreadable folder adds nothing; as root, look as an ordinary user would.
    ASSERT_EQ(chmod(qPrintable(dir.filePath(QStringLiteral("locked"))), 0), 0);
    ASSERT_EQ(chmod(qPrintable(dir.path()), 0755), 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
        const DirStats s = dirStats(dir.path());
        const QByteArray out = QByteArray::number(s.files) + ' ' + QByteArray::number(s.bytes);
        (void)!write(pipefd[1], out.constData(), size_t(out.size()));
        _exit(0);
    }
    close(pipefd[1]);
    char buf[64] = {};
    const ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    chmod(qPrintable(dir.filePath(QStringLiteral("locked"))), 0755);
    ASSERT_GT(n, 0);
    EXPECT_EQ(QByteArray(buf), QByteArray("2 2010"));

    const DirStats none = dirStats(dir.filePath(QStringLiteral("missing")));
    EXPECT_EQ(none.files, 0);
    EXPECT_FALSE(none.newest);
}

TEST(ShareRules, AccountFoldersAndPathHelpers) {
    const struct {
        const char* path;
        bool account;
    } cases[] = {{"/home/u/ann@example.com", true},  {"/home/u/ann@example.com/", true},
                 {"C:\\share\\bo@x.co", true},       {"/home/u/ann@example", false},
                 {"/home/u/a b@example.com", false}, {"/home/u/Photos", false},
                 {"/home/u/@x.com", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isAccountFolderPath(QString::fromUtf8(c.path)), c.account) << c.path;
    EXPECT_EQ(parentDir(QStringLiteral("/a/b/")), QStringLiteral("/a"));
    EXPECT_EQ(parentDir(QStringLiteral("b")), QString());
    EXPECT_EQ(baseName(QStringLiteral("C:\\x\\y\\")), QStringLiteral("y"));
    EXPECT_EQ(normPath(QStringLiteral("C:\\x\\")), QStringLiteral("C:/x"));
    EXPECT_TRUE(isTempRoomDirName(QStringLiteral("새_방-1")));
    EXPECT_TRUE(isTempRoomDirName(QStringLiteral("new_room-a")));
    EXPECT_TRUE(isTempRoomDirName(QStringLiteral("새 방-2")));
    EXPECT_FALSE(isTempRoomDirName(QStringLiteral("방-2")));
}

TEST(ShareRules, GhostSharesSitAmongRoomFoldersWithoutBeingOne) {
    QTemporaryDir dir;
    const QString root = dir.path();
    for (const char* d : {"rooms/Alpha", "rooms/새_방-17", "rooms/Notes", "other/x"})
        QDir().mkpath(root + u'/' + QString::fromUtf8(d));
    class Rooms : public PlainRoomFolders {
      public:
        QSet<QString> set;
        QSet<QString> roomFolderPaths() const override { return set; }
    } rooms;
    EXPECT_FALSE(isGhostRoomShare(root + QStringLiteral("/rooms/Notes"), rooms));  // no rooms known
    rooms.set = {normPath(root + QStringLiteral("/rooms/Alpha"))};
    EXPECT_FALSE(isGhostRoomShare(root + QStringLiteral("/rooms/Alpha/"), rooms));
    EXPECT_TRUE(isGhostRoomShare(root + QStringLiteral("/rooms/Notes"), rooms));
    EXPECT_FALSE(isSweepableGhostShare(root + QStringLiteral("/rooms/Notes"), rooms));
    EXPECT_TRUE(isSweepableGhostShare(root + QStringLiteral("/rooms/새_방-17"), rooms));
    EXPECT_FALSE(isGhostRoomShare(root + QStringLiteral("/rooms/gone"), rooms));
    EXPECT_FALSE(isGhostRoomShare(root + QStringLiteral("/other/x"), rooms));

    const QList<ShareFolder> visible = visibleShares(
        {shareAt(root + QStringLiteral("/rooms/Notes")), shareAt(root + QStringLiteral("/other/x")),
         shareAt(root + QStringLiteral("/other/y"), QStringLiteral("legacy")),
         shareAt(root + QStringLiteral("/other/z"), QStringLiteral("user"), true)},
        rooms);
    ASSERT_EQ(visible.size(), 1);
    EXPECT_EQ(visible.first().path, root + QStringLiteral("/other/x"));
}

TEST(ShareRules, RoomFoldersAreRefusedByEachOfTheirMarks) {
    QTemporaryDir dir;
    const QString root = dir.path();
    writeFile(root + QStringLiteral("/main/main.md"), 1);
    writeFile(root + QStringLiteral("/doc/방문서.md"), 1);
    QDir().mkpath(root + QStringLiteral("/Proj/Proj-share"));
    QDir().mkpath(root + QStringLiteral("/Listed"));
    QDir().mkpath(root + QStringLiteral("/Known"));
    QDir().mkpath(root + QStringLiteral("/Plain/Plain-shared"));
    class Rooms : public PlainRoomFolders {
      public:
        QSet<QString> roomFolderPaths() const override { return set; }
        QSet<QString> set;
    } rooms;
    rooms.set = {normPath(root + QStringLiteral("/Known"))};
    const QList<ShareFolder> shares = {shareAt(root + QStringLiteral("/Listed/Listed-share"))};
    const struct {
        const char* sub;
        bool room;
    } cases[] = {
        {"/main", true},   {"/doc", true},    {"/Proj", true},   {"/Proj/", true},
        {"/Listed", true}, {"/Known/", true}, {"/Plain", false}, {"/Proj/Proj-share", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isRoomFolderPath(root + QString::fromUtf8(c.sub), shares, rooms), c.room)
            << c.sub;
    EXPECT_FALSE(isRoomFolderPath(QStringLiteral("///"), shares, rooms));
    // A room's share folder is refused by its name alone.
    EXPECT_TRUE(unsharableReason(root + QStringLiteral("/Proj/Proj-share"), shares, rooms));
    EXPECT_TRUE(unsharableReason(root + QStringLiteral("/Known"), shares, rooms));
    // Not a room's, but beside one: its share would be hidden as a room's leftover, so the
    // form says why it will not start it. One level further down is a folder like any other.
    EXPECT_EQ(unsharableReason(root + QStringLiteral("/Plain"), shares, rooms),
              vq::tr(vq::cloud_texts::amongRoomFolders(normPath(root))));
    EXPECT_FALSE(unsharableReason(root + QStringLiteral("/Plain/Plain-shared"), shares, rooms));
}

// The core library says "unreachable" for every folder it cannot open: a folder of this
// device that is not there (or is a file) is told as such, never as a NAS out of reach.
TEST(ShareRules, RegistrationErrorsBecomeTheirTexts) {
    LangScope en(vq::AppLang::en);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path(), missing = dir.filePath(QStringLiteral("Gone/Docs")),
                  file = dir.filePath(QStringLiteral("a.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QString nas = QStringLiteral(
        "Can't connect to the server — check that the NAS is on "
        "and on the same network. (unreachable: %1)");
    const struct {
        QString error, path, text;
    } cases[] = {
        {QStringLiteral("need_credentials: 401"), QStringLiteral("/n"),
         QStringLiteral("The NAS refused the connection — check the account/password.")},
        {QStringLiteral("drive_letter_not_visible"), QStringLiteral("Z:"),
         QStringLiteral("Can't verify the network drive (Z:). Check in File Explorer that it is "
                        "connected, or enter the server path (\\\\server\\sharename) directly.")},
        {QStringLiteral("unreachable: ") + missing, missing,
         QStringLiteral("This folder does not exist: ") + missing +
             QStringLiteral(" — check the path.")},
        {QStringLiteral("unreachable: ") + file, file,
         QStringLiteral("This is a file, not a folder: ") + file},
        // A folder that is there but could not be opened, and a server's share.
        {QStringLiteral("unreachable: ") + folder, folder, nas.arg(folder)},
        {QStringLiteral("unreachable: //nas/share"), QStringLiteral("//nas/share"),
         nas.arg(QStringLiteral("//nas/share"))},
        {QStringLiteral("unreachable: smb://nas/share"), QStringLiteral("smb://nas/share"),
         nas.arg(QStringLiteral("smb://nas/share"))},
        {QStringLiteral("exists"), QStringLiteral("/x"), QStringLiteral("Share failed: exists")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shareErrorText(c.error, c.path), c.text) << c.error.toStdString();
    // In the other languages too.
    LangScope ja(vq::AppLang::ja);
    EXPECT_EQ(shareErrorText(QStringLiteral("unreachable: ") + missing, missing),
              QStringLiteral("フォルダーが存在しません: ") + missing +
                  QStringLiteral(" — パスを確認してください。"));
}

TEST(ShareRules, DeviceCardsSayTheFirstThingThatApplies) {
    LangScope en(vq::AppLang::en);
    const QStringList one{QStringLiteral("Photos")};
    const QStringList two{QStringLiteral("Backups"), QStringLiteral("Photos")};
    const struct {
        bool online;
        std::optional<QStringList> shares;
        bool probed, seen;
        const char* text;
    } cases[] = {
        {false, one, true, true, "Offline — you can connect once the device is on"},
        {true, std::nullopt, false, false, "Checking shared folders…"},
        {true, std::nullopt, true, false,
         "No response — couldn't reach the device (different from having no shares)"},
        {true, QStringList(), true, false,
         "No response — couldn't reach the device (different from having no shares)"},
        {true, QStringList(), true, true, "No folders shared"},
        {true, one, true, true, "Shared folder: Photos"},
        {true, two, false, true, "2 shared folders · Backups, Photos"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mountStatusText(c.online, c.shares, c.probed, c.seen), QString::fromUtf8(c.text));
}

TEST(ShareRules, PeersHostsAndAccessChips) {
    coordinator::RemoteDevice d;
    d.virtualId = 0x10203;
    d.ipv4 = QStringLiteral("100.65.2.3");
    d.lastSeenAgoSecs = 45;
    EXPECT_TRUE(isOnline(d));
    EXPECT_TRUE(isFolderPeer(d, QStringLiteral("100.64.0.9")));
    EXPECT_FALSE(isFolderPeer(d, QStringLiteral("100.65.2.3")));
    d.sharedFromAccount = 5;
    EXPECT_FALSE(isFolderPeer(d, QStringLiteral("100.64.0.9")));
    d.sharedCapabilities = 1;
    EXPECT_TRUE(isFolderPeer(d, QStringLiteral("100.64.0.9")));
    d.lastSeenAgoSecs = 46;
    EXPECT_FALSE(isOnline(d));
    EXPECT_EQ(davHostsFor(d), (QStringList{QStringLiteral("fd2f:9c0a:71e4:0:0:0:1:203"),
                                           QStringLiteral("100.65.2.3")}));
    coordinator::RemoteDevice noVid;
    noVid.ipv4 = QStringLiteral("100.64.0.5");
    EXPECT_EQ(davHostsFor(noVid), QStringList{QStringLiteral("100.64.0.5")});

    QList<coordinator::DeviceShareGrant> grants(3);
    grants[0].granteeAccountId = 9;
    grants[0].granteeEmail = QStringLiteral("zed@x.com");
    grants[1].granteeAccountId = 9;
    grants[1].granteeEmail = QStringLiteral("other@x.com");
    grants[2].granteeAccountId = 0;
    grants[2].granteeEmail = QStringLiteral("nobody@x.com");
    const auto sharers = accessSharers(grants);
    EXPECT_EQ(sharers.size(), 1);
    EXPECT_EQ(sharers.value(9), QStringLiteral("zed@x.com"));
    EXPECT_EQ(chipAccounts({kAllAccounts, 12, 3}), (QList<qint64>{3, 12}));
    LangScope en(vq::AppLang::en);
    EXPECT_EQ(accountLabel(12, sharers), QStringLiteral("Account #12"));
    EXPECT_EQ(accountLabel(9, sharers), QStringLiteral("zed@x.com"));
}

TEST(ReceivedBackups, PhonesAreFoundByTheirFolderLayout) {
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("A")), b = dir.filePath(QStringLiteral("B"));
    const QDateTime t1(QDate(2024, 1, 1), QTime(1, 0)), t2(QDate(2024, 2, 1), QTime(1, 0)),
        t3(QDate(2024, 3, 1), QTime(1, 0));
    // In share A: an empty photo folder; both names of photos; an owner folder; room folders.
    QDir().mkpath(a + QStringLiteral("/EmptyPhone/photo"));
    writeFile(a + QStringLiteral("/Galaxy/photo/1.jpg"), 100, t1);
    writeFile(a + QStringLiteral("/Galaxy/사진/2.jpg"), 50, t2);
    writeFile(a + QStringLiteral("/Galaxy/음성녹음/r.m4a"), 7, t1);
    writeFile(a + QStringLiteral("/ann@x.com/Pixel/docs/d.pdf"), 30, t3);
    writeFile(a + QStringLiteral("/Room/main.md"), 1);
    writeFile(a + QStringLiteral("/Room/photo/x.jpg"), 1);
    QDir().mkpath(a + QStringLiteral("/A-share/photo"));
    QDir().mkpath(a + QStringLiteral("/Proj/Proj-share/photo"));
    writeFile(a + QStringLiteral("/Proj/photo/y.jpg"), 1);
    // In share B: the same phone again.
    writeFile(b + QStringLiteral("/Galaxy/video/v.mp4"), 1000, t2);
    ShareFolder sa = shareAt(a), sb = shareAt(b);

    class RoomsWithShare : public PlainRoomFolders {
      public:
        // "A-share" counts as the share folder of a room named "A".
        bool isRoomSharePath(const QString& path) const override {
            return baseName(path).endsWith(QStringLiteral("-share"));
        }
    } rooms;
    const QList<DeviceBackup> items = scanReceivedBackups({sa, sb}, rooms);
    QStringList labels;
    for (const auto& i : items) labels.append(i.label + u'@' + i.shareName);
    EXPECT_EQ(labels, (QStringList{QStringLiteral("ann@x.com/Pixel@A"), QStringLiteral("Galaxy@A"),
                                   QStringLiteral("Galaxy@B"), QStringLiteral("EmptyPhone@A")}));
    const DeviceBackup& galaxy = items[1];
    ASSERT_EQ(galaxy.counts.size(), 2);
    EXPECT_EQ(galaxy.counts[0], (QPair<BackupCategory, qint64>{BackupCategory::photo, 2}));
    EXPECT_EQ(galaxy.counts[1], (QPair<BackupCategory, qint64>{BackupCategory::audio, 1}));
    EXPECT_EQ(galaxy.bytes, 157);
    EXPECT_EQ(*galaxy.latest, t2);
    const DeviceBackup& empty = items[3];
    ASSERT_EQ(empty.counts.size(), 1);
    EXPECT_EQ(empty.counts[0].second, 0);
    EXPECT_FALSE(empty.latest);
    LangScope en(vq::AppLang::en);
    EXPECT_EQ(categoryLabel(BackupCategory::photo), QStringLiteral("Photos"));
    EXPECT_TRUE(
        scanReceivedBackups({shareAt(dir.filePath(QStringLiteral("none")))}, rooms).isEmpty());
}

}  // namespace
