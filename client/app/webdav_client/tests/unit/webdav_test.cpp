// The WebDAV client: share listings of several servers' shapes, one exchange against a
// scripted loopback server, the two listing policies, and the drive-mount pieces.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "qt_testutil.h"
#include "scripted_http_server.h"
#include "vq/common/process.h"
#include "webdav_client/dav_http.h"
#include "webdav_client/dav_shares.h"
#include "webdav_client/drive_mount.h"

using namespace vq::app::webdav;
using vq::test::qtRun;
using vq::test::qtWaitFor;

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[' << l.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace {

QByteArray multistatus(const char* prefixDecl, const char* p, const QList<QByteArray>& hrefs) {
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + QByteArray(p) +
                      "multistatus " + prefixDecl + ">";
    for (const QByteArray& h : hrefs)
        body += "<" + QByteArray(p) + "response><" + QByteArray(p) + "href>" + h + "</" +
                QByteArray(p) + "href><" + QByteArray(p) + "propstat/></" + QByteArray(p) +
                "response>";
    return body + "</" + QByteArray(p) + "multistatus>";
}

TEST(ShareListing, ReadsHrefsOfTheDavNamespaceWhateverThePrefix) {
    const QList<QByteArray> hrefs = {
        "/",          "/Backups/", "/Photos",    "/My%20Files/",       "/%EC%82%AC%EC%A7%84/",
        "/a/nested/", "//x//",     "  /Trim/  ", "http://h:9800/Abs/", ""};
    const QStringList expected = {QStringLiteral("Backups"),  QStringLiteral("Photos"),
                                  QStringLiteral("My Files"), QStringLiteral("사진"),
                                  QStringLiteral("x"),        QStringLiteral("Trim")};
    const struct {
        const char* name;
        QByteArray body;
    } servers[] = {
        {"ours (D:)", multistatus("xmlns:D=\"DAV:\"", "D:", hrefs)},
        {"lower-case d:", multistatus("xmlns:d=\"DAV:\"", "d:", hrefs)},
        {"default namespace", multistatus("xmlns=\"DAV:\"", "", hrefs)},
        {"another prefix", multistatus("xmlns:lp1=\"DAV:\"", "lp1:", hrefs)},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(shareNamesFromListing(s.body), expected);
    }
    // An href of another namespace names nothing.
    EXPECT_TRUE(shareNamesFromListing(multistatus("xmlns:D=\"urn:other\"", "D:", hrefs)).isEmpty());
    EXPECT_TRUE(shareNamesFromListing("not xml at all").isEmpty());
    EXPECT_TRUE(shareNamesFromListing("").isEmpty());
}

TEST(ShareListing, PercentSignsAndSpacesInNames) {
    const QByteArray body = multistatus(
        "xmlns:D=\"DAV:\"", "D:", {"/", "/100%25/", "/50%/", "/a%20b%20/", "/%ED%8C%80%20Q/"});
    EXPECT_EQ(shareNamesFromListing(body),
              (QStringList{QStringLiteral("100%"), QStringLiteral("50%"), QStringLiteral("a b "),
                           QStringLiteral("팀 Q")}));
}

TEST(ShareListing, RefusesDoctypesAndKeepsNamesBeforeABreak) {
    const QByteArray doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"Evil\">]>"
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/&e;/</D:href></D:response>"
        "<D:response><D:href>/Plain/</D:href></D:response></D:multistatus>";
    EXPECT_TRUE(shareNamesFromListing(doctype).isEmpty());
    const QByteArray full = multistatus("xmlns:D=\"DAV:\"", "D:", {"/A/", "/B/", "/C/"});
    const QByteArray cut = full.left(full.indexOf("/C/"));
    EXPECT_EQ(shareNamesFromListing(cut), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    QByteArray broken = full;
    broken.replace("</D:response><D:response><D:href>/B/", "</D:oops><D:href>/B/");
    EXPECT_EQ(shareNamesFromListing(broken), QStringList{QStringLiteral("A")});
}

TEST(DavAddressing, RootUrlsAndTargets) {
    EXPECT_EQ(davRootUrl(QStringLiteral("100.64.2.1")), QStringLiteral("http://100.64.2.1:9800/"));
    EXPECT_EQ(davRootUrl(QStringLiteral("fd2f::1")), QStringLiteral("http://[fd2f::1]:9800/"));
    EXPECT_EQ(davTarget({QStringLiteral("My Files"), QStringLiteral("사진")}, true),
              QByteArray("/My%20Files/%EC%82%AC%EC%A7%84/"));
    EXPECT_EQ(davTarget({QStringLiteral("a/b"), QStringLiteral("c.txt")}, false),
              QByteArray("/a%2Fb/c.txt"));
    EXPECT_EQ(davTarget({}, false), QByteArray("/"));
}

// ---- one exchange against a scripted server

using ScriptedServer = vq::test::ScriptedHttpServer;

DavRequest requestTo(const ScriptedServer& server, const QByteArray& method = "PROPFIND") {
    DavRequest r;
    r.method = method;
    r.host = QStringLiteral("127.0.0.1");
    r.port = server.port();
    r.headers = {{"Depth", "1"}};
    return r;
}

TEST(DavExchange, ReadsLengthChunkedAndCloseDelimitedAnswers) {
    const QByteArray xml = multistatus("xmlns:D=\"DAV:\"", "D:", {"/", "/Photos/"});
    const struct {
        const char* name;
        QByteArray answer;
        bool close;
    } cases[] = {
        {"length",
         "HTTP/1.1 207 Multi-Status\r\nContent-Length: " + QByteArray::number(xml.size()) +
             "\r\n\r\n" + xml,
         false},
        {"chunked",
         "HTTP/1.1 207 Multi-Status\r\nTransfer-Encoding: chunked\r\n\r\n" +
             QByteArray::number(xml.size(), 16) + "\r\n" + xml + "\r\n0\r\n\r\n",
         false},
        {"until close", "HTTP/1.1 207 Multi-Status\r\n\r\n" + xml, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](QTcpSocket* s, const QByteArray&) {
            s->write(c.answer);
            if (c.close) s->disconnectFromHost();
        });
        const auto a = qtRun(davExchange(requestTo(server), {2000, 5000}));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 207) << a->error.toStdString();
        EXPECT_EQ(shareNamesFromListing(a->body), QStringList{QStringLiteral("Photos")});
        ASSERT_EQ(server.requests.size(), 1);
        const QByteArray& req = server.requests.first();
        EXPECT_TRUE(req.startsWith("PROPFIND / HTTP/1.1\r\n"));
        EXPECT_TRUE(
            req.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n"));
        EXPECT_TRUE(req.contains("\r\nDepth: 1\r\n"));
        EXPECT_TRUE(req.contains("\r\nContent-Length: 0\r\n"));
    }
}

TEST(DavExchange, AnswersAreCutAtTheLimitAndSilenceTimesOut) {
    ScriptedServer big([](QTcpSocket* s, const QByteArray&) {
        s->write("HTTP/1.1 207 Multi-Status\r\nContent-Length: 3000000\r\n\r\n");
        s->write(QByteArray(3'000'000, 'a'));
    });
    const auto cut = qtRun(davExchange(requestTo(big), {2000, 10000}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 207);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->body.size(), kMaxAnswerBytes);

    ScriptedServer silent([](QTcpSocket*, const QByteArray&) {});
    const auto quiet = qtRun(davExchange(requestTo(silent), {2000, 300}));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->reached());
    EXPECT_EQ(quiet->error, QStringLiteral("no answer within 300 ms"));

    ScriptedServer rude([](QTcpSocket* s, const QByteArray&) { s->abort(); });
    const auto closed = qtRun(davExchange(requestTo(rude), {2000, 5000}));
    ASSERT_TRUE(closed);
    EXPECT_FALSE(closed->reached());
    EXPECT_FALSE(closed->error.isEmpty());

    ScriptedServer garbage(
        [](QTcpSocket* s, const QByteArray&) { s->write("SMTP ready\r\n\r\n"); });
    const auto bad = qtRun(davExchange(requestTo(garbage), {2000, 5000}));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->reached());
    EXPECT_TRUE(bad->error.startsWith(QStringLiteral("bad answer")));

    // Nobody listening.
    DavRequest nobody = requestTo(silent);
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    nobody.port = probe.serverPort();
    probe.close();
    const auto refused = qtRun(davExchange(nobody, {2000, 5000}));
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->reached());
}

TEST(DavExchange, PutStreamsTheFileAndMkcolNamesTheFolder) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.bin"));
    QByteArray content;
    for (int i = 0; i < 300'000; ++i) content += char(i * 7);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    ScriptedServer server([](QTcpSocket* s, const QByteArray& req) {
        s->write(req.startsWith("PUT") ? "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
                                       : "HTTP/1.1 405 Not Allowed\r\nContent-Length: 0\r\n\r\n");
    });
    DavRequest put = requestTo(server, "PUT");
    put.target = davTarget({QStringLiteral("Backups"), QStringLiteral("big.bin")}, false);
    put.headers = {{"Content-Type", "application/octet-stream"}};
    put.bodyFile = path;
    const auto stored = qtRun(davExchange(put, {2000, 5000}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201);
    const QByteArray& req = server.requests.first();
    EXPECT_TRUE(req.startsWith("PUT /Backups/big.bin HTTP/1.1\r\n"));
    EXPECT_TRUE(req.contains("Content-Length: 300000\r\n"));
    EXPECT_EQ(req.mid(req.indexOf("\r\n\r\n") + 4), content);

    DavRequest mkcol = requestTo(server, "MKCOL");
    mkcol.target = davTarget({QStringLiteral("Backups"), QStringLiteral("새 폴더")}, true);
    const auto made = qtRun(davExchange(mkcol, {2000, 5000}));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 405);
    EXPECT_TRUE(server.requests.last().startsWith(
        "MKCOL /Backups/%EC%83%88%20%ED%8F%B4%EB%8D%94/ HTTP/1.1"));
}

// ---- the two screens' patience

class CountingLister : public ShareLister {
  public:
    QList<RootListing> script;  // answers in order; past the end: no answer
    QList<DavLimits> limits;
    QCoro::Task<RootListing> listRoot(QString, DavLimits l) override {
        limits.append(l);
        if (script.isEmpty()) co_return RootListing{false, 0, {}, QStringLiteral("timeout")};
        co_return script.takeFirst();
    }
};

TEST(ListingPolicies, DrivesTryTwiceAndTargetsOnce) {
    const RootListing none{false, 0, {}, QStringLiteral("timeout")};
    const RootListing ok{true, 207, {QStringLiteral("Photos")}, {}};
    const RootListing refused{true, 403, {}, {}};
    const struct {
        QList<RootListing> script;
        std::optional<QStringList> drives;
        int driveAttempts;
        std::expected<QStringList, QString> target;
    } cases[] = {
        {{ok}, QStringList{QStringLiteral("Photos")}, 1, QStringList{QStringLiteral("Photos")}},
        {{none, ok},
         QStringList{QStringLiteral("Photos")},
         2,
         std::unexpected(QStringLiteral("timeout"))},
        {{none, none}, std::nullopt, 2, std::unexpected(QStringLiteral("timeout"))},
        {{refused}, QStringList(), 1, std::unexpected(QStringLiteral("HTTP 403"))},
    };
    for (const auto& c : cases) {
        CountingLister drives;
        drives.script = c.script;
        const auto d = qtRun(remoteShares(drives, QStringLiteral("h")));
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, c.drives);
        EXPECT_EQ(drives.limits.size(), c.driveAttempts);
        EXPECT_EQ(drives.limits.first().connectMs, 4000);
        CountingLister target;
        target.script = c.script;
        const auto t = qtRun(listShares(target, QStringLiteral("h")));
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, c.target);
        EXPECT_EQ(target.limits.size(), 1);
        EXPECT_EQ(target.limits.first().answerMs, 10000);
    }
}

// ---- mounting

TEST(DriveMount, OnlyIpLiteralsBecomeUrlsAndFolders) {
    const struct {
        const char* host;
        const char* url;
    } cases[] = {
        {"100.64.2.1", "http://100.64.2.1:9800/"},
        {"fd2f:9c0a:71e4:0:0:0:0:201", "http://[fd2f:9c0a:71e4::201]:9800/"},
        {"studio.local", nullptr},
        {"100.64.2.1; rm -rf ~", nullptr},
        {"\"http://evil/\"", nullptr},
        {"../..", nullptr},
        {"fe80::1%eth0", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto url = davMountUrl(QString::fromUtf8(c.host));
        if (c.url)
            EXPECT_EQ(*url, QString::fromUtf8(c.url));
        else
            EXPECT_FALSE(url);
    }
    EXPECT_EQ(*driveMountPoint(QStringLiteral("100.64.2.1")),
              QDir::homePath() + QStringLiteral("/.corvane-drives/100.64.2.1"));
    EXPECT_FALSE(driveMountPoint(QStringLiteral("..")));
}

TEST(DriveMount, MountinfoAndGioAnswersAreRead) {
    const QByteArray mountinfo =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "99 22 0:55 / /home/u/.corvane-drives/100.64.2.1 rw - fuse http://100.64.2.1:9800/ rw\n"
        "100 22 0:56 / /mnt/with\\040blank rw - fuse x rw\n";
    EXPECT_TRUE(
        mountinfoHasMountAt(mountinfo, QStringLiteral("/home/u/.corvane-drives/100.64.2.1")));
    EXPECT_TRUE(mountinfoHasMountAt(mountinfo, QStringLiteral("/mnt/with blank")));
    EXPECT_FALSE(mountinfoHasMountAt(mountinfo, QStringLiteral("/home/u/.corvane-drives")));
    EXPECT_EQ(*gioLocalPath(QStringLiteral("display name: 100.64.2.1\nlocal path: "
                                           "/run/user/1000/gvfs/dav:host=100.64.2.1,port=9800\n")),
              QStringLiteral("/run/user/1000/gvfs/dav:host=100.64.2.1,port=9800"));
    EXPECT_FALSE(gioLocalPath(QStringLiteral("name: x\n")));
}

TEST(DriveMount, ToolsGetArgumentListsAndMountPointsStayOurs) {
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    auto runner = std::make_shared<vq::RecordingToolRunner>();
    DavfsMounter davfs(runner);
    GioMounter gio(runner);

    const auto refused = qtRun(davfs.mount(QStringLiteral("studio; reboot")));
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, QStringLiteral("not an IP address: studio; reboot"));
    EXPECT_TRUE(runner->commands().empty());

    const auto mounted = qtRun(davfs.mount(QStringLiteral("100.64.2.1")));
    ASSERT_TRUE(mounted->ok) << mounted->error.toStdString();
    const QString base = home.path() + QStringLiteral("/.corvane-drives");
    ASSERT_EQ(runner->commands().size(), 1u);
    const vq::Command cmd = runner->commands().front();
    EXPECT_EQ(cmd.program, "mount");
    EXPECT_EQ(cmd.args,
              (std::vector<std::string>{
                  "-t", "davfs", "-o", "conf=" + (base + "/.davfs2/davfs2.conf").toStdString(),
                  "http://100.64.2.1:9800/", (base + "/100.64.2.1").toStdString()}));
    struct stat st {};
    ASSERT_EQ(lstat(qPrintable(base), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    QFile conf(base + QStringLiteral("/.davfs2/davfs2.conf"));
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(conf.readAll().startsWith("use_locks 0\nask_auth 0\nsecrets "));

    // A mount point that is a symlink (to anywhere) is refused.
    ASSERT_EQ(symlink(qPrintable(home.path()), qPrintable(base + QStringLiteral("/100.64.2.9"))),
              0);
    const auto link = qtRun(davfs.mount(QStringLiteral("100.64.2.9")));
    EXPECT_FALSE(link->ok);
    EXPECT_TRUE(link->error.contains(QStringLiteral("is not a folder of its own")));
    EXPECT_EQ(runner->commands().size(), 1u);

    // gio: the dav location of the canonical address, failures carry the tool's words.
    runner->set_handler([](const vq::Command& c) -> vq::Result<vq::ProcessResult> {
        if (c.args.front() == "info") return vq::ProcessResult::failed(2, "not mounted\n");
        return vq::ProcessResult::ok();
    });
    EXPECT_TRUE(qtRun(gio.mount(QStringLiteral("100.64.2.1")))->ok);
    EXPECT_EQ(runner->lines().back(), "gio mount dav://100.64.2.1:9800/");
    EXPECT_FALSE(*qtRun(gio.findVolume(QStringLiteral("100.64.2.1"))));
    const auto unmounted = qtRun(gio.unmount(QStringLiteral("100.64.2.1"), QString()));
    EXPECT_TRUE(unmounted->ok);
    EXPECT_EQ(runner->lines().back(), "gio mount -u dav://100.64.2.1:9800/");
    runner->set_handler([](const vq::Command&) -> vq::Result<vq::ProcessResult> {
        return vq::ProcessResult::failed(1, "gio: dav://x: Location is already mounted\n");
    });
    const auto already = qtRun(gio.mount(QStringLiteral("100.64.2.1")));
    EXPECT_FALSE(already->ok);
    EXPECT_EQ(already->output, QStringLiteral("gio: dav://x: Location is already mounted"));
    EXPECT_EQ(*already->exitCode, 1);
    qputenv("HOME", savedHome);
}

TEST(DriveMount, OneShareThroughGioAndNamesDavfsCannotTake) {
    auto runner = std::make_shared<vq::RecordingToolRunner>();
    runner->set_handler([](const vq::Command& c) -> vq::Result<vq::ProcessResult> {
        if (c.args.front() == "info")
            return vq::ProcessResult::ok(
                "display name: Team Q\nlocal path: /run/user/0/gvfs/dav:host=100.64.2.1,"
                "port=9800,prefix=%2FTeam%20Q\n");
        return vq::ProcessResult::ok();
    });
    GioMounter gio(runner);
    const auto m = qtRun(gio.mountShare(QStringLiteral("100.64.2.1"), QStringLiteral("Team Q"),
                                        QStringLiteral("/unused")));
    ASSERT_TRUE(m && m->ok);
    EXPECT_EQ(m->volume.value_or(QString()),
              QStringLiteral("/run/user/0/gvfs/dav:host=100.64.2.1,port=9800,prefix=%2FTeam%20Q"));
    EXPECT_EQ(runner->lines(),
              (std::vector<std::string>{"gio mount dav://100.64.2.1:9800/Team%20Q/",
                                        "gio info dav://100.64.2.1:9800/Team%20Q/"}));
    EXPECT_TRUE(
        qtRun(gio.unmountShare(QStringLiteral("100.64.2.1"), QStringLiteral("Team Q"), QString()))
            ->ok);
    EXPECT_EQ(runner->lines().back(), "gio mount -u dav://100.64.2.1:9800/Team%20Q/");

    // davfs2 reads "?" and "#" as the URL's end and "%" as an escape: such names are
    // refused before anything runs or is asked.
    DavfsMounter davfs(runner);
    const size_t ran = runner->commands().size();
    for (const char* name : {"Team: Q?", "a#b", "100%", "a/b"}) {
        SCOPED_TRACE(name);
        const auto r = qtRun(davfs.mountShare(QStringLiteral("100.64.2.1"), QString::fromUtf8(name),
                                              QStringLiteral("/unused")));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->ok);
        EXPECT_TRUE(
            r->error.startsWith(QStringLiteral("share name cannot be mounted with davfs2")));
    }
    EXPECT_FALSE(qtRun(davfs.mountShare(QStringLiteral("studio"), QStringLiteral("x"),
                                        QStringLiteral("/unused")))
                     ->ok);
    EXPECT_EQ(runner->commands().size(), ran);
}

}  // namespace
