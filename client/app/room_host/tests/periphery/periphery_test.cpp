// The room host's periphery without a network: the member folder's mount point, URL and
// states (a fake mounter and a mountinfo fixture), its record, the keep-awake decision
// over a sysfs fixture with a recording hold, and the push's addressing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "qt_testutil.h"
#include "room_host/host_keep_awake.h"
#include "room_host/host_member_mount.h"
#include "room_host/room_share_push.h"
#include "webdav_client/drive_mount.h"

using namespace vq::app;
using vq::test::qtRun;

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// ---- member folder: addressing

TEST(MemberMountAddressing, MountPointAndUrlTable) {
    const struct {
        const char* host;
        const char* share;
        const char* url;
        const char* point;  // below HOME; nullptr: none
    } cases[] = {
        {"fd2f:9c0a:71e4:0:0:0:0:7", "Team: Q?",
         "http://[fd2f:9c0a:71e4:0:0:0:0:7]:9800/Team%3A%20Q%3F/", "/h/.corvane-host/Team_ Q_"},
        {"100.64.0.7", "팀 폴더", "http://100.64.0.7:9800/%ED%8C%80%20%ED%8F%B4%EB%8D%94/",
         "/h/.corvane-host/팀 폴더"},
        {"100.64.0.7", "  padded  ", "http://100.64.0.7:9800/%20%20padded%20%20/",
         "/h/.corvane-host/padded"},
        {"100.64.0.7", "a/b\\c|d\"e<f>g*", "http://100.64.0.7:9800/a%2Fb%5Cc%7Cd%22e%3Cf%3Eg%2A/",
         "/h/.corvane-host/a_b_c_d_e_f_g_"},
        {"100.64.0.7", "..", "http://100.64.0.7:9800/../", nullptr},
        {"100.64.0.7", ".", "http://100.64.0.7:9800/./", nullptr},
        {"100.64.0.7", "   ", "http://100.64.0.7:9800/%20%20%20/", nullptr},
        {"100.64.0.7", "", "http://100.64.0.7:9800//", nullptr},
        {"100.64.0.7", "/..", "http://100.64.0.7:9800/%2F../", "/h/.corvane-host/_.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        const QString share = QString::fromUtf8(c.share);
        EXPECT_EQ(hostMemberDavUrl(QString::fromUtf8(c.host), share), QString::fromUtf8(c.url));
        const auto point = hostMemberMountPoint(share, QStringLiteral(" /h "));
        if (c.point)
            EXPECT_EQ(point.value_or(QStringLiteral("none")), QString::fromUtf8(c.point));
        else
            EXPECT_FALSE(point);
    }
    EXPECT_FALSE(hostMemberMountPoint(QStringLiteral("Team"), QStringLiteral("  ")));
}

TEST(MemberDirInfo, FromJsonTable) {
    using J = json::Json;
    const struct {
        const char* body;
        const char* share;  // nullptr: none
        const char* path;
        bool throws;
    } cases[] = {
        {R"({"share":" Team ","path":" members/a "})", "Team", "members/a", false},
        {R"({"share":"Team"})", "Team", "", false},
        {R"({"share":"  ","path":"x"})", nullptr, "", false},
        {R"({"path":"x"})", nullptr, "", false},
        {R"({"share":null,"path":null})", nullptr, "", false},
        {R"({"share":7,"path":"x"})", nullptr, "", true},
        {R"({"share":"Team","path":["x"]})", nullptr, "", true},
        {R"(["share"])", nullptr, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const J j = J::parse(c.body);
        if (c.throws) {
            EXPECT_THROW(HostMemberDirInfo::fromJson(j), json::FieldError);
            continue;
        }
        const auto info = HostMemberDirInfo::fromJson(j);
        if (!c.share) {
            EXPECT_FALSE(info);
            continue;
        }
        ASSERT_TRUE(info);
        EXPECT_EQ(info->share, QString::fromUtf8(c.share));
        EXPECT_EQ(info->path, QString::fromUtf8(c.path));
        EXPECT_EQ(HostMemberDirInfo::fromJson(info->toJson()), info);
    }
}

// ---- member folder: states

// Mounts by writing a mountinfo line (as the kernel would show it) and answering as told.
class FakeMounter final : public webdav::DriveMounter {
  public:
    QByteArray* mountinfo = nullptr;
    webdav::MountOutcome answer;  // of the next mountShare
    bool addLine = true;          // a successful mount shows in mountinfo
    QStringList calls;

    QCoro::Task<webdav::MountOutcome> mount(QString) override { co_return {}; }
    QCoro::Task<std::optional<QString>> findVolume(QString) override { co_return std::nullopt; }
    QCoro::Task<webdav::MountOutcome> unmount(QString, QString volume) override {
        calls << QStringLiteral("unmount ") + volume;
        QByteArray kept;
        for (const QByteArray& line : mountinfo->split('\n'))
            if (!line.isEmpty() && !line.contains(" " + volume.toUtf8() + " ")) kept += line + '\n';
        *mountinfo = kept;
        webdav::MountOutcome ok;
        ok.ok = true;
        co_return ok;
    }
    QCoro::Task<webdav::MountOutcome> mountShare(QString host, QString share,
                                                 QString point) override {
        calls << QStringLiteral("mount %1 %2 %3").arg(host, share, point);
        if (answer.ok && addLine) *mountinfo += mountLine(point);
        co_return answer;
    }
    static QByteArray mountLine(const QString& point) {
        return "99 22 0:55 / " + point.toUtf8() + " rw - fuse http://h/ rw\n";
    }
};

struct MountFixture {
    QTemporaryDir home;
    QByteArray mountinfo = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n";
    std::shared_ptr<FakeMounter> mounter = std::make_shared<FakeMounter>();
    QStringList log;
    std::unique_ptr<DavHostMemberMount> mount;

    MountFixture() {
        mounter->mountinfo = &mountinfo;
        mounter->answer.ok = true;
        mount = std::make_unique<DavHostMemberMount>(DavHostMemberMount::Parts{
            .mounter = mounter,
            .mountinfo = [this] { return mountinfo; },
            .log = [this](const QString& line) { log << line; },
            .home = home.path(),
        });
    }
    QString point(const char* name) const {
        return home.path() + QStringLiteral("/.corvane-host/") + QString::fromUtf8(name);
    }
    std::optional<QString> ensure(const char* host, const char* share) {
        return *qtRun(mount->ensure(QString::fromUtf8(host),
                                    HostMemberDirInfo{QString::fromUtf8(share), QString()}));
    }
};

TEST(MemberMount, MountsOnceAndKeepsTheMount) {
    MountFixture f;
    const QString point = f.point("Team_ Q_");
    EXPECT_EQ(f.ensure("fd2f::7", "Team: Q?"), point);
    EXPECT_EQ(f.mount->key(), QStringLiteral("fd2f::7|Team: Q?"));
    EXPECT_EQ(f.mount->path(), point);
    EXPECT_TRUE(f.mount->tried());
    EXPECT_FALSE(f.mount->error());
    EXPECT_EQ(f.log,
              QStringList{
                  QStringLiteral(
                      "§6bz-121 host member folder mounted: http://[fd2f::7]:9800/Team%3A%20Q%3F/ "
                      "-> ") +
                  point});
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(point).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Mounted and there: no second attempt.
    EXPECT_EQ(f.ensure("fd2f::7", "Team: Q?"), point);
    EXPECT_EQ(f.mounter->calls.size(), 1);

    // reset() forgets and unmounts what this process mounted.
    f.mount->reset();
    EXPECT_FALSE(f.mount->key());
    EXPECT_FALSE(f.mount->tried());
    ASSERT_TRUE(qtRun(f.mount->settle()));
    EXPECT_EQ(f.mounter->calls.last(), QStringLiteral("unmount ") + point);
    EXPECT_FALSE(f.mountinfo.contains(point.toUtf8()));
}

TEST(MemberMount, AFailedKeyWaitsForResetOrAnotherKey) {
    MountFixture f;
    f.mounter->answer = {};
    f.mounter->answer.exitCode = 32;
    f.mounter->answer.tool = QStringLiteral("mount");
    f.mounter->answer.errorOutput = QStringLiteral("mount.davfs: mounting failed; 404");
    EXPECT_FALSE(f.ensure("100.64.0.7", "Team"));
    EXPECT_EQ(f.mount->error(), QStringLiteral("mount exit 32: mount.davfs: mounting failed; 404"));
    EXPECT_EQ(f.log.last(), QStringLiteral("§6bz-121 host member folder mount failed: "
                                           "http://100.64.0.7:9800/Team/ (mount exit 32: "
                                           "mount.davfs: mounting failed; 404)"));
    EXPECT_FALSE(f.ensure("100.64.0.7", "Team"));
    EXPECT_EQ(f.mounter->calls.size(), 1);
    EXPECT_EQ(f.log.size(), 1);

    // Another key is tried at once; a refusal without words gets the general text.
    f.mounter->answer = {};
    EXPECT_FALSE(f.ensure("100.64.0.8", "Team"));
    EXPECT_EQ(f.mounter->calls.size(), 2);
    EXPECT_EQ(f.mount->error(), QStringLiteral("unsupported platform or mount refused"));

    // After reset() the key is tried again.
    f.mount->reset();
    f.mounter->answer.ok = true;
    EXPECT_EQ(f.ensure("100.64.0.8", "Team"), f.point("Team"));
    EXPECT_EQ(f.mounter->calls.size(), 3);

    // markUnreachable: no path, the reason, no new attempt; the key stays.
    f.mount->markUnreachable(QStringLiteral("host gone"));
    EXPECT_EQ(f.mount->key(), QStringLiteral("100.64.0.8|Team"));
    EXPECT_FALSE(f.mount->path());
    EXPECT_EQ(f.mount->error(), QStringLiteral("host gone"));
    EXPECT_FALSE(f.ensure("100.64.0.8", "Team"));
    EXPECT_EQ(f.mounter->calls.size(), 3);
}

TEST(MemberMount, OnlyAMountCountsAndNamesStayInsideTheFolder) {
    MountFixture f;
    // A tool that fails over a full folder without a mount: a failure.
    ASSERT_TRUE(QDir().mkpath(f.point("Team")));
    QFile stray(f.point("Team") + QStringLiteral("/stray.txt"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.close();
    f.mounter->answer = {};
    f.mounter->answer.exitCode = 1;
    f.mounter->answer.tool = QStringLiteral("mount");
    EXPECT_FALSE(f.ensure("100.64.0.7", "Team"));
    EXPECT_EQ(f.mount->error(), QStringLiteral("mount exit 1"));

    // The same failure where the share is mounted already (an earlier run): the path, and
    // reset() leaves that mount alone.
    f.mount->reset();
    f.mountinfo += FakeMounter::mountLine(f.point("Team"));
    EXPECT_EQ(f.ensure("100.64.0.7", "Team"), f.point("Team"));
    EXPECT_EQ(f.mounter->calls.size(), 1);  // seen in mountinfo: not mounted again
    f.mount->reset();
    ASSERT_TRUE(qtRun(f.mount->settle()));
    EXPECT_EQ(f.mounter->calls.size(), 1);

    // Names that would leave ~/.corvane-host, and a mount point that is a symlink.
    for (const char* name : {"..", ".", " "}) {
        SCOPED_TRACE(name);
        f.mount->reset();
        EXPECT_FALSE(f.ensure("100.64.0.7", name));
        EXPECT_EQ(f.mount->error(), QStringLiteral("unsupported platform or mount refused"));
    }
    ASSERT_EQ(::symlink(QFile::encodeName(f.home.path()).constData(),
                        QFile::encodeName(f.point("Link")).constData()),
              0);
    f.mounter->answer.ok = true;
    EXPECT_FALSE(f.ensure("100.64.0.7", "Link"));
    EXPECT_TRUE(f.mount->error()->contains(QStringLiteral("is not a folder of its own")));
    EXPECT_EQ(f.mounter->calls.size(), 1);

    // A mount whose folder is gone: not readable.
    f.mounter->answer.volume = f.home.path() + QStringLiteral("/nowhere");
    EXPECT_FALSE(f.ensure("100.64.0.7", "Elsewhere"));
    EXPECT_EQ(f.mount->error(), QStringLiteral("mounted path is not readable: ") + f.home.path() +
                                    QStringLiteral("/nowhere"));
}

// ---- keep-awake

void writeFile(const QString& path, const char* text) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

TEST(KeepAwake, MainsFromSysfsTable) {
    struct Supply {
        const char* name;
        const char* type;
        const char* status;  // batteries
        const char* online;  // others
    };
    const struct {
        const char* what;
        std::vector<Supply> supplies;
        bool mains;
    } cases[] = {
        {"nothing readable", {}, true},
        {"desktop on AC", {{"AC", "Mains", nullptr, "1"}}, true},
        {"laptop unplugged",
         {{"AC", "Mains", nullptr, "0"}, {"BAT0", "Battery", "Discharging", nullptr}},
         false},
        {"laptop charging",
         {{"AC", "Mains", nullptr, "1"}, {"BAT0", "Battery", "Charging", nullptr}},
         true},
        {"battery full", {{"BAT0", "Battery", "Full", nullptr}}, true},
        {"USB-C power",
         {{"ucsi", "USB", nullptr, "1"}, {"BAT0", "Battery", "Discharging", nullptr}},
         true},
        {"battery without AC entry", {{"BAT1", "Battery", "Discharging", nullptr}}, false},
        {"a mouse battery",
         {{"hid", "Battery", "Discharging", nullptr}, {"AC", "Mains", nullptr, "1"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        for (const Supply& s : c.supplies) {
            const QString base = dir.filePath(QString::fromUtf8(s.name));
            ASSERT_TRUE(QDir().mkpath(base));
            writeFile(base + QStringLiteral("/type"), s.type);
            if (s.status) writeFile(base + QStringLiteral("/status"), s.status);
            if (s.online) writeFile(base + QStringLiteral("/online"), s.online);
        }
        EXPECT_EQ(onMainsPower(dir.path()), c.mains);
    }
    EXPECT_TRUE(onMainsPower(QStringLiteral("/nonexistent/power_supply")));
}

class RecordingHold final : public IdleSleepHold {
  public:
    QStringList calls;
    bool takeWorks = true;
    const char* takeThrows = nullptr;
    bool take() override {
        calls << QStringLiteral("take");
        if (takeThrows) throw std::runtime_error(takeThrows);
        return takeWorks;
    }
    void release() override { calls << QStringLiteral("release"); }
    void lose() { lost_(); }
};

TEST(KeepAwake, OneCallPerChangeAndFailuresTriedAgain) {
    auto owned = std::make_unique<RecordingHold>();
    RecordingHold& hold = *owned;
    bool mains = true;
    int powerQuestions = 0;
    SystemKeepAwake awake(std::move(owned), [&] {
        ++powerQuestions;
        return mains;
    });

    awake.update(false);  // nothing held: no call, no power question
    EXPECT_TRUE(hold.calls.isEmpty());
    EXPECT_EQ(powerQuestions, 0);
    awake.update(true);
    awake.update(true);
    EXPECT_EQ(hold.calls, QStringList{QStringLiteral("take")});
    mains = false;  // battery: released
    awake.update(true);
    EXPECT_EQ(hold.calls.last(), QStringLiteral("release"));
    awake.update(true);
    EXPECT_EQ(hold.calls.size(), 2);
    mains = true;  // mains again: taken again
    awake.update(true);
    EXPECT_EQ(hold.calls.size(), 3);
    EXPECT_EQ(hold.calls.last(), QStringLiteral("take"));
    awake.update(false);
    EXPECT_EQ(hold.calls.last(), QStringLiteral("release"));

    // A hold that cannot be taken is tried at the next call.
    hold.takeWorks = false;
    awake.update(true);
    EXPECT_FALSE(awake.applied());
    hold.takeWorks = true;
    awake.update(true);
    EXPECT_TRUE(awake.applied());
    EXPECT_EQ(hold.calls.mid(4), (QStringList{QStringLiteral("take"), QStringLiteral("take")}));
    // A hold that ended by itself is taken again.
    hold.lose();
    awake.update(true);
    EXPECT_EQ(hold.calls.size(), 7);
}

TEST(KeepAwake, AFailingHoldIsSaidOncePerFailureAndTriedAgain) {
    auto owned = std::make_unique<RecordingHold>();
    RecordingHold& hold = *owned;
    QStringList log;
    SystemKeepAwake awake(
        std::move(owned), [] { return true; }, [&](const QString& l) { log << l; });

    hold.takeThrows = "bus gone";
    for (int i = 0; i < 3; ++i) awake.update(true);
    EXPECT_EQ(hold.calls.size(), 3);
    EXPECT_FALSE(awake.applied());
    hold.takeThrows = "bus refused";
    awake.update(true);
    hold.takeThrows = nullptr;
    awake.update(true);
    EXPECT_TRUE(awake.applied());
    // The same failure after a success is news again.
    awake.update(false);
    hold.takeThrows = "bus gone";
    awake.update(true);
    EXPECT_EQ(log, (QStringList{
                       QStringLiteral("keep awake: the hold did not change: bus gone"),
                       QStringLiteral("keep awake: the hold did not change: bus refused"),
                       QStringLiteral("keep awake: the hold did not change: bus gone"),
                   }));
}

TEST(KeepAwake, WithoutTheToolSaysSoOnce) {
    QStringList log;
    SystemKeepAwake awake(std::make_unique<NoIdleSleepHold>([&](const QString& l) { log << l; }),
                          [] { return true; });
    for (bool serving : {true, false, true, true}) awake.update(serving);
    EXPECT_EQ(log, QStringList{QStringLiteral(
                       "keep-awake: systemd-inhibit not available; idle sleep is not held off")});
}

// ---- push addressing

TEST(RoomPush, SegmentsTable) {
    const struct {
        const char* relative;
        const char* share;
        const char* segments;  // joined with "|"; nullptr: skipped
    } cases[] = {
        {"/notes/room-share/out.md", "room", "notes|room-share|out.md"},
        {"/room-share/out.md", "room", "out.md"},
        {"/room/a-share/x/out.md", "room", "x|out.md"},
        {"/x-share", "room", "x-share"},
        {"/room", "room", "room"},
        {"\\win\\path.txt", "room", "win|path.txt"},
        {"//a///b", "room", "a|b"},
        {"/.talk/line", "room", nullptr},
        {"/a/.git/config", "room", nullptr},
        {"/a/.hidden", "room", nullptr},
        {"/", "room", nullptr},
        {"/보고서 최종/결과 1.md", "room", "보고서 최종|결과 1.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto s = roomPushSegments(QString::fromUtf8(c.relative), QString::fromUtf8(c.share));
        if (!c.segments) {
            EXPECT_FALSE(s);
            continue;
        }
        ASSERT_TRUE(s);
        EXPECT_EQ(s->join(u'|'), QString::fromUtf8(c.segments));
    }
}

TEST(RoomPush, UriAndResultText) {
    EXPECT_EQ(roomShareUri(QStringLiteral("fd2f::7"), QStringLiteral("Team: Q?"),
                           {QStringLiteral("보고서"), QStringLiteral("a b#.md")}),
              QStringLiteral("http://[fd2f::7]:9800/Team%3A%20Q%3F/%EB%B3%B4%EA%B3%A0%EC%84%9C/"
                             "a%20b%23.md"));
    EXPECT_EQ(roomShareUri(QStringLiteral("100.64.0.7"), QStringLiteral("room"), {}),
              QStringLiteral("http://100.64.0.7:9800/room"));
    EXPECT_EQ((RoomPushResult{3, 0, std::nullopt}).text(), QStringLiteral("pushed=3 left=0"));
    EXPECT_EQ((RoomPushResult{1, 1, QStringLiteral("HTTP 403: no")}).text(),
              QStringLiteral("pushed=1 left=1 err=HTTP 403: no"));
    // Nothing to do: no host, no share, no folder.
    for (const auto& [host, dir, share] : {std::tuple{"", "/tmp", "room"},
                                           {"127.0.0.1", "/tmp", ""},
                                           {"127.0.0.1", "/nonexistent", "room"}}) {
        const auto r = qtRun(pushRoomOutputs(QString::fromUtf8(host), QString::fromUtf8(dir),
                                             QString::fromUtf8(share)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text(), QStringLiteral("pushed=0 left=0"));
    }
}

}  // namespace
