// The share server in a private namespace, driven by curl: every method's edges as one
// table, the callers (local root and another uid, own device, guests by IPv4 and IPv6,
// a guest without account), paths that try to leave a share, and a member folder's
// bounds (its quota, its disk's floor, the host's records in it).
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "core_log.h"
#include "host_addrs.h"
#include "netns.h"
#include "qt_testutil.h"
#include "testutil.h"
#include "veth_peer.h"
#include "vq/common/files.h"
#include "webdav_server.h"

using namespace vq::core;
namespace fs = std::filesystem;

namespace {

struct Reply {
    int status = 0;
    QByteArray body;
    QByteArray headers;
};

// The overlay addresses the test callers use, all on lo: the server's own, a guest of
// account 7, a guest without account, an own device, and the IPv6 of vid 20 (whose
// IPv4 100.64.0.20 is the guest of account 7).
const char* kServer = "100.64.0.1";
const char* kGuest = "100.64.0.20";
const char* kGuestNoAccount = "100.64.0.21";
const char* kOwn = "100.64.0.30";
const char* kGuest6 = "fd2f:9c0a:71e4::14";
// curl's status when the server closed the connection without reading a request: a
// caller with no right to anything is refused before its head.
constexpr int kClosedUnread = 0;

}  // namespace

class WebDav : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* a : {kServer, kGuest, kGuestNoAccount, kOwn})
            ASSERT_EQ(run("/usr/sbin/ip", {"addr", "replace", QString(a) + "/32", "dev", "lo"}), 0);
        ASSERT_EQ(run("/usr/sbin/ip",
                      {"-6", "addr", "replace", "fd2f:9c0a:71e4::1/128", "dev", "lo", "nodad"}),
                  0);
        ASSERT_EQ(run("/usr/sbin/ip",
                      {"-6", "addr", "replace", QString(kGuest6) + "/128", "dev", "lo", "nodad"}),
                  0);
        fs::create_directories(tmp / "docs/sub");
        fs::create_directories(tmp / "music");
        fs::create_directories(tmp / "photos");
        put("docs/a.txt", "hello world");
        put("docs/한글 파일.txt", "korean");
        put("music/song.mp3", "la la");
        put("photos/p.jpg", "p");
        put("photos/q.jpg", "q");
        put("outside.txt", "secret");
        fs::create_directory_symlink("/etc", tmp / "docs/out");
        fs::create_directory_symlink(tmp / "", tmp / "docs/up");
        fs::create_symlink("a.txt", tmp / "docs/inlink");
        ASSERT_TRUE(shares.load(tmp / "shares.json"));
        for (const char* s : {"docs", "music", "photos"})
            ASSERT_TRUE(shares.add((tmp / s).string(), "user", "account", "", "", ""));
        service = new WebDavService(shares, access);
        // lo stands for the tunnel: the overlay addresses on it are callers on other
        // devices, and only the server's own address is this host.
        qputenv("CORVANE_TUNNEL_IFACE", "lo");
        listeners = new WebDavListeners(service, 9800);
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return listeners->bound().size() >= 3; }));
    }
    void TearDown() override {
        delete listeners;
        delete service;
        qunsetenv("CORVANE_TUNNEL_IFACE");
    }

    void grant() {
        auto t = AccessTables::from_message(nlohmann::json::parse(R"({
          "guest_addrs": ["100.64.0.20", "100.64.0.21"],
          "addr_accounts": [{"addr": "100.64.0.20", "account": 7}],
          "acl": [{"share": ")" + (tmp / "docs").string() + R"(", "accounts": [7]}],
          "files": [{"account": 7, "paths": ["photos/p.jpg"]}],
          "rooms": []
        })"));
        ASSERT_TRUE(t);
        access.replace(*t);
    }

    void put(const std::string& rel, const std::string& data) {
        ASSERT_TRUE(vq::write_file_atomic(tmp / rel, data, 0644));
    }
    static int run(const QString& prog, const QStringList& args) {
        return vq::test::qtRunProcess(prog, args).code;
    }

    // curl from `from` (a source address, or "" for 127.0.0.1) to the server.
    Reply curl(const QString& from, const QString& method, const QString& path,
               QStringList extra = {}, const std::vector<std::string>& prefix = {}) {
        QString host = from.contains(':') ? "[fd2f:9c0a:71e4::1]"
                       : from.isEmpty()   ? "127.0.0.1"
                                          : kServer;
        // Another uid cannot write into the test's private directory.
        const QString outFile = prefix.empty() ? bodyFile() : "/dev/null";
        QStringList args = {"-s", "--path-as-is",   "-g", "-D",  "-", "-o", outFile,
                            "-w", "\n%{http_code}", "-X", method};
        if (!from.isEmpty()) args << "--interface" << from;
        args << extra << "http://" + host + ":9800" + path;
        QString prog = "/usr/bin/curl";
        if (!prefix.empty()) {
            QStringList all;
            for (size_t i = 1; i < prefix.size(); ++i) all << QString::fromStdString(prefix[i]);
            all << prog << args;
            prog = QString::fromStdString(prefix[0]);
            args = all;
        }
        auto r = vq::test::qtRunProcess(prog, args);
        Reply out;
        int nl = r.out.lastIndexOf('\n');
        out.status = r.out.mid(nl + 1).toInt();
        out.headers = r.out.left(nl);
        out.body = vq::read_file(bodyFile().toStdString()).value_or("").c_str();
        fs::remove(bodyFile().toStdString());
        return out;
    }
    QString bodyFile() const { return QString::fromStdString((tmp / "curl.out").string()); }

    vq::test::TempDir tmp;
    ShareRegistry shares;
    AccessStore access;
    WebDavService* service = nullptr;
    WebDavListeners* listeners = nullptr;
};

TEST_F(WebDav, MethodEdgesAsALocalCaller) {
    const QString dest = "Destination: http://127.0.0.1:9800";
    struct Case {
        const char* method;
        const char* path;
        QStringList extra;
        int status;
        const char* body_part;  // must appear in the body (or headers for HEAD/OPTIONS)
    } cases[] = {
        {"OPTIONS", "/", {}, 200, "DAV: 1, 2"},
        {"PROPFIND", "/", {"-H", "Depth: 1"}, 207, "<D:href>/photos/</D:href>"},
        {"PROPFIND", "/", {"-H", "Depth: infinity"}, 403, ""},
        {"PROPFIND", "/docs/", {}, 403, "Depth"},
        {"PROPFIND", "/docs", {"-H", "Depth: 0"}, 207, "<D:href>/docs/</D:href>"},
        {"PROPFIND",
         "/docs/",
         {"-H", "Depth: 1"},
         207,
         "%ED%95%9C%EA%B8%80%20%ED%8C%8C%EC%9D%BC.txt"},
        {"PROPFIND",
         "/docs/",
         {"-H", "Depth: 1", "--data", "<propfind xmlns=\"DAV:\"><propname/></propfind>"},
         207,
         "<D:getetag/>"},
        {"PROPFIND",
         "/docs/",
         {"-H", "Depth: 0", "--data", "<!DOCTYPE x [<!ENTITY a \"b\">]><propfind xmlns=\"DAV:\"/>"},
         400,
         "DOCTYPE"},
        {"PROPFIND",
         "/docs/a.txt",
         {"-H", "Depth: 0", "--data",
          "<propfind xmlns=\"DAV:\"><prop><getcontentlength/><x "
          "xmlns=\"urn:x\"/></prop></propfind>"},
         207,
         "<D:getcontentlength>11</D:getcontentlength>"},
        {"GET", "/docs/a.txt", {}, 200, "hello world"},
        {"GET", "/docs/inlink", {}, 200, "hello world"},
        {"GET", "/docs/%ED%95%9C%EA%B8%80%20%ED%8C%8C%EC%9D%BC.txt", {}, 200, "korean"},
        {"GET", "/docs/a.txt", {"-H", "Range: bytes=0-4"}, 206, "hello"},
        {"GET", "/docs/a.txt", {"-H", "Range: bytes=-5"}, 206, "world"},
        {"GET", "/docs/a.txt", {"-H", "Range: bytes=6-"}, 206, "world"},
        {"GET", "/docs/a.txt", {"-H", "Range: bytes=100-"}, 416, ""},
        {"GET", "/docs/a.txt", {"-H", "Range: bytes=0-1,3-4"}, 200, "hello world"},
        {"HEAD", "/docs/a.txt", {"-I"}, 200, "Content-Length: 11"},
        {"GET", "/docs/sub/", {}, 405, ""},
        {"GET", "/", {}, 405, ""},
        {"GET", "/docs/missing", {}, 404, ""},
        {"GET", "/nope/x", {}, 404, ""},
        {"PUT", "/docs/new.txt", {"--data-binary", "v1"}, 201, ""},
        {"PUT", "/docs/new.txt", {"--data-binary", "v2"}, 204, ""},
        {"GET", "/docs/new.txt", {}, 200, "v2"},
        {"PUT", "/docs/empty.txt", {"-H", "Content-Length: 0"}, 201, ""},
        {"PUT", "/docs/nodir/x.txt", {"--data-binary", "x"}, 409, ""},
        {"PUT", "/docs/", {"--data-binary", "x"}, 405, ""},
        {"PUT", "/docs/sub", {"--data-binary", "x"}, 405, ""},
        {"MKCOL", "/docs/made", {}, 201, ""},
        {"MKCOL", "/docs/made/", {}, 405, ""},
        {"MKCOL", "/docs/x/y/z", {}, 409, ""},
        {"MKCOL", "/docs/withbody", {"--data", "x"}, 415, ""},
        {"MOVE", "/docs/new.txt", {"-H", dest + "/docs/sub/moved.txt"}, 201, ""},
        {"PUT", "/docs/new.txt", {"--data-binary", "v3"}, 201, ""},
        {"MOVE",
         "/docs/new.txt",
         {"-H", dest + "/docs/sub/moved.txt", "-H", "Overwrite: F"},
         412,
         ""},
        {"MOVE",
         "/docs/new.txt",
         {"-H", dest + "/docs/sub/moved.txt", "-H", "Overwrite: T"},
         204,
         ""},
        {"GET", "/docs/sub/moved.txt", {}, 200, "v3"},
        {"MOVE", "/docs/sub/moved.txt", {"-H", dest + "/music/moved.txt"}, 403, ""},
        {"MOVE", "/docs/sub/moved.txt", {}, 400, ""},
        {"MOVE", "/docs/made", {"-H", "Destination: /docs/made-2"}, 201, ""},
        {"DELETE", "/docs/made-2", {}, 204, ""},
        {"DELETE", "/docs/made-2", {}, 404, ""},
        {"DELETE", "/docs/", {}, 403, ""},
        {"POST", "/docs/a.txt", {"--data", "x"}, 405, ""},
        {"MOVE", "/docs/a.txt", {"-H", "Destination: http://evil.example/docs/m1.bin"}, 502, ""},
        {"MOVE", "/docs/a.txt", {"-H", "Destination: ftp://127.0.0.1:9800/docs/m1.bin"}, 502, ""},
        {"COPY", "/docs/a.txt", {"-H", "Destination: http://evil.example/docs/m1.bin"}, 502, ""},
        {"GET", "/docs/a.txt", {}, 200, "hello world"},
    };
    for (const auto& c : cases) {
        Reply r = curl("", c.method, c.path, c.extra);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << "\n"
                                      << r.headers.toStdString();
        EXPECT_TRUE((r.body + r.headers).contains(c.body_part))
            << c.method << " " << c.path << ": " << r.body.toStdString();
        EXPECT_FALSE(r.headers.contains("Location:")) << c.method << " " << c.path;
    }
    EXPECT_FALSE(fs::exists(tmp / "docs/withbody"));
    EXPECT_FALSE(fs::exists(tmp / "docs/m1.bin"));
    // No upload leaves a temporary file behind.
    for (const auto& e : fs::recursive_directory_iterator(tmp / "docs"))
        EXPECT_EQ(e.path().filename().string().rfind(".vq-put-", 0), std::string::npos);
}

TEST_F(WebDav, PathsThatLeaveAShareAreRefused) {
    const QString dest = "Destination: http://127.0.0.1:9800";
    struct Case {
        const char* method;
        const char* path;
        QStringList extra;
    } cases[] = {
        {"GET", "/docs/../outside.txt", {}},
        {"GET", "/docs/%2e%2e/outside.txt", {}},
        {"GET", "/docs/..%2foutside.txt", {}},
        {"GET", "/docs/sub/..%2F..%2Foutside.txt", {}},
        {"GET", "/docs/out/passwd", {}},
        {"GET", "/docs/up/outside.txt", {}},
        {"PUT", "/docs/../outside.txt", {"--data-binary", "owned"}},
        {"PUT", "/docs/%2e%2e/outside.txt", {"--data-binary", "owned"}},
        {"PUT", "/docs/..%2Foutside.txt", {"--data-binary", "owned"}},
        {"PUT", "/docs/up/outside.txt", {"--data-binary", "owned"}},
        {"PUT", "/docs/out/hostname", {"--data-binary", "owned"}},
        {"MKCOL", "/docs/../newdir", {}},
        {"MKCOL", "/docs/%2e%2e/newdir", {}},
        {"MKCOL", "/docs/up/newdir", {}},
        {"MKCOL", "/docs/out/newdir", {}},
        {"DELETE", "/docs/up/outside.txt", {}},
        {"MOVE", "/docs/a.txt", {"-H", dest + "/docs/../moved.txt"}},
        {"MOVE", "/docs/a.txt", {"-H", dest + "/docs/%2e%2e/moved.txt"}},
        {"MOVE", "/docs/a.txt", {"-H", dest + "/docs/..%2fmoved.txt"}},
        {"MOVE", "/docs/a.txt", {"-H", dest + "/docs/up/moved.txt"}},
        {"MOVE", "/docs/a.txt", {"-H", dest + "/docs/out/moved.txt"}},
        {"MOVE", "/docs/up/outside.txt", {"-H", dest + "/docs/stolen.txt"}},
    };
    for (const auto& c : cases) {
        Reply r = curl("", c.method, c.path, c.extra);
        EXPECT_TRUE(r.status == 403 || r.status == 400)
            << c.method << " " << c.path << " gave " << r.status;
    }
    EXPECT_EQ(*vq::read_file(tmp / "outside.txt"), "secret");
    EXPECT_FALSE(fs::exists(tmp / "newdir"));
    EXPECT_FALSE(fs::exists(tmp / "moved.txt"));
    EXPECT_FALSE(fs::exists("/etc/newdir"));
    EXPECT_FALSE(fs::exists("/etc/moved.txt"));
    EXPECT_TRUE(fs::exists(tmp / "docs/a.txt"));
    EXPECT_FALSE(fs::exists(tmp / "docs/stolen.txt"));
    EXPECT_NE(*vq::read_file("/etc/hostname"), "owned");
}

TEST_F(WebDav, CallersSeeWhatTheyAreGranted) {
    // Before the app hands over its tables, overlay callers wait; local ones do not.
    EXPECT_EQ(curl(kOwn, "GET", "/docs/a.txt").status, 503);
    EXPECT_EQ(curl("", "GET", "/docs/a.txt").status, 200);
    grant();
    struct Case {
        const char* from;
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {kOwn, "GET", "/music/song.mp3", 200},
        {kOwn, "PUT", "/music/own.txt", 201},
        {kGuest, "GET", "/docs/a.txt", 200},
        {kGuest, "PUT", "/docs/guest.txt", 201},
        {kGuest, "MKCOL", "/docs/guestdir", 201},
        {kGuest, "DELETE", "/docs/guest.txt", 204},
        {kGuest, "GET", "/music/song.mp3", 403},
        {kGuest, "PUT", "/music/guest.txt", 403},
        {kGuest, "GET", "/photos/p.jpg", 200},
        {kGuest, "HEAD", "/photos/p.jpg", 200},
        {kGuest, "GET", "/photos/q.jpg", 403},
        {kGuest, "PUT", "/photos/p.jpg", 403},
        {kGuest, "DELETE", "/photos/p.jpg", 403},
        {kGuest, "PROPFIND", "/photos/", 403},
        {kGuest6, "GET", "/docs/a.txt", 200},
        {kGuest6, "GET", "/music/song.mp3", 403},
        {kGuestNoAccount, "GET", "/docs/a.txt", kClosedUnread},
        {kGuestNoAccount, "GET", "/photos/p.jpg", kClosedUnread},
    };
    for (const auto& c : cases) {
        QStringList extra;
        if (QByteArray(c.method) == "PUT")
            extra << "--data-binary"
                  << "x";
        if (QByteArray(c.method) == "PROPFIND")
            extra << "-H"
                  << "Depth: 1";
        if (QByteArray(c.method) == "HEAD") extra << "-I";
        EXPECT_EQ(curl(c.from, c.method, c.path, extra).status, c.status)
            << c.from << " " << c.method << " " << c.path;
    }
    EXPECT_EQ(*vq::read_file(tmp / "photos/p.jpg"), "p");

    // The root lists each caller's shares only.
    auto listing = [&](const char* from) {
        return curl(from, "PROPFIND", "/", {"-H", "Depth: 1"}).body;
    };
    QByteArray own = listing(kOwn), guest = listing(kGuest), none = listing(kGuestNoAccount);
    for (const char* s : {"/docs/", "/music/", "/photos/"}) EXPECT_TRUE(own.contains(s)) << s;
    EXPECT_TRUE(guest.contains("<D:href>/docs/</D:href>"));
    EXPECT_FALSE(guest.contains("/music/"));
    EXPECT_FALSE(guest.contains("/photos/"));
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(WebDav, LocalCallerOfAnotherUidIsRefused) {
    auto nobody = vq::test::as_uid_prefix(65534, 65534);
    EXPECT_EQ(curl("", "GET", "/docs/a.txt", {}, nobody).status, kClosedUnread);
    EXPECT_EQ(curl("", "PROPFIND", "/", {"-H", "Depth: 1"}, nobody).status, kClosedUnread);
    EXPECT_EQ(curl("", "GET", "/docs/a.txt").status, 200);
}

TEST_F(WebDav, LocalCallersOverIpv6AreKnownByTheirOwner) {
    // Without a test's tunnel, an address of this host is a local process, also over
    // IPv6: the kernel names its owner.
    qunsetenv("CORVANE_TUNNEL_IFACE");
    grant();
    EXPECT_EQ(curl("fd2f:9c0a:71e4::1", "GET", "/music/song.mp3").status, 200);
    EXPECT_EQ(curl(kGuest6, "GET", "/music/song.mp3").status, 200);  // on this host: local
    auto nobody = vq::test::as_uid_prefix(65534, 65534);
    EXPECT_EQ(curl("fd2f:9c0a:71e4::1", "GET", "/music/song.mp3", {}, nobody).status,
              kClosedUnread);
}

// A LAN neighbour without a key, with a way back for its overlay sources (as one Router
// Advertisement with the prefix on-link gives it), reaches the server's overlay
// addresses through the LAN, never through the tunnel: closed before its head, as the
// own device it poses as (vid 2, 100.64.0.2) would not be.
TEST_F(WebDav, ALanNeighbourWithOverlaySourcesIsClosedUnread) {
    grant();
    vq::test::VethPeer lan;
    std::string why;
    ASSERT_TRUE(
        lan.up({"lan", "vwla", "vwlb", "fd2f:9c0a:71e4::1", "fd2f:9c0a:71e4:ffff::2"}, &why))
        << why;
    const std::vector<std::vector<std::string>> steps = {
        {"-n", lan.name(), "addr", "add", "fd2f:9c0a:71e4::2/128", "dev", "vwlb", "nodad"},
        {"-n", lan.name(), "addr", "add", "100.64.0.2/32", "dev", "vwlb"},
        {"-n", lan.name(), "route", "add", "100.64.0.1/32", "dev", "vwlb"},
        {"-6", "route", "replace", "fd2f:9c0a:71e4::2/128", "dev", "vwla"},
        {"route", "replace", "100.64.0.2/32", "dev", "vwla"},
    };
    for (const auto& step : steps) ASSERT_EQ(vq::test::run_ip(step), 0);
    const std::vector<std::string> inLan = {"/usr/sbin/ip", "netns", "exec", lan.name()};
    for (const char* from :
         {"fd2f:9c0a:71e4:ffff::2", "fd2f:9c0a:71e4::2", "fd2f:9c0a:71e4::14", "100.64.0.2"})
        for (const char* path : {"/", "/docs/a.txt"})
            EXPECT_EQ(curl(from, "PROPFIND", path, {"-H", "Depth: 1"}, inLan).status, kClosedUnread)
                << from << path;
    // Through the tunnel the same addresses are served.
    EXPECT_EQ(curl(kGuest6, "GET", "/docs/a.txt").status, 200);
}

// COPY, PROPPATCH, LOCK and UNLOCK as one session: each row may use the token of the
// last lock taken ({T}) and the previous one ({P}).
TEST_F(WebDav, CopyPropertiesAndLocks) {
    grant();
    const QString dest = "Destination: http://127.0.0.1:9800";
    const QString overlayDest = QString("Destination: http://") + kServer + ":9800";
    fs::create_directories(tmp / "docs/tree/in");
    put("docs/tree/in/f.txt", "deep");
    fs::create_symlink("/etc/hostname", tmp / "docs/tree/link");
    const QString setColor =
        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set>"
        "<D:prop><Z:color><Z:shade>blue</Z:shade></Z:color></D:prop></D:set></D:propertyupdate>";
    const QString removeColor =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:remove><D:prop><Z:color/>"
        "</D:prop></D:remove></D:propertyupdate>";
    const QString setLive =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
        "<D:getetag>x</D:getetag><Z:size>1</Z:size></D:prop></D:set></D:propertyupdate>";
    const QString getColor =
        "<D:propfind xmlns:D=\"DAV:\"><D:prop><color xmlns=\"urn:z\"/><D:lockdiscovery/>"
        "</D:prop></D:propfind>";
    auto lockBody = [](const char* scope) {
        return QString(
                   "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:%1/></D:lockscope>"
                   "<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>")
            .arg(scope);
    };
    struct Case {
        const char* from;  // "" local, else a caller's address
        const char* method;
        const char* path;
        QStringList extra;
        int status;
        const char* part;  // in the body or the headers
    } cases[] = {
        // COPY
        {"", "COPY", "/docs/a.txt", {"-H", dest + "/docs/c.txt"}, 201, ""},
        {"", "GET", "/docs/c.txt", {}, 200, "hello world"},
        {"", "COPY", "/docs/a.txt", {"-H", dest + "/docs/c.txt", "-H", "Overwrite: F"}, 412, ""},
        {"", "COPY", "/docs/sub", {"-H", dest + "/docs/c.txt"}, 204, ""},
        {"", "PROPFIND", "/docs/c.txt", {"-H", "Depth: 0"}, 207, "<D:collection/>"},
        {"", "COPY", "/docs/a.txt", {"-H", dest + "/docs/none/c.txt"}, 409, ""},
        {"", "COPY", "/docs/a.txt", {"-H", dest + "/docs/a.txt"}, 403, ""},
        {"", "COPY", "/docs/tree", {"-H", dest + "/docs/tree/in/again"}, 403, ""},
        {"", "COPY", "/docs/tree", {"-H", dest + "/docs/tree0", "-H", "Depth: 0"}, 201, ""},
        {"", "PROPFIND", "/docs/tree0/", {"-H", "Depth: 1"}, 207, "<D:href>/docs/tree0/</D:href>"},
        {"", "GET", "/docs/tree0/in/f.txt", {}, 404, ""},
        {"", "COPY", "/docs/tree", {"-H", dest + "/docs/tree2"}, 201, ""},
        {"", "GET", "/docs/tree2/in/f.txt", {}, 200, "deep"},
        {"", "GET", "/docs/tree2/link", {}, 404, ""},
        {"", "COPY", "/docs/tree", {"-H", dest + "/music/tree"}, 201, ""},
        {"", "COPY", "/docs/tree", {"-H", dest + "/docs/x", "-H", "Depth: 1"}, 400, ""},
        {"", "COPY", "/docs/out/passwd", {"-H", dest + "/docs/stolen"}, 403, ""},
        {"", "COPY", "/docs/a.txt", {"-H", dest + "/docs/out/x"}, 403, ""},
        {kGuest, "COPY", "/docs/a.txt", {"-H", overlayDest + "/music/g.txt"}, 403, ""},
        {kGuest, "COPY", "/docs/a.txt", {"-H", overlayDest + "/docs/g.txt"}, 201, ""},
        // PROPPATCH and what PROPFIND shows of it
        {"", "PROPPATCH", "/docs/a.txt", {"--data", setColor}, 207, "HTTP/1.1 200 OK"},
        {"", "PROPFIND", "/docs/a.txt", {"-H", "Depth: 0", "--data", getColor}, 207, "blue</"},
        {"", "PROPFIND", "/docs/", {"-H", "Depth: 1"}, 207, "blue</"},
        {"", "COPY", "/docs/a.txt", {"-H", dest + "/docs/d.txt"}, 201, ""},
        {"", "PROPFIND", "/docs/d.txt", {"-H", "Depth: 0", "--data", getColor}, 207, "blue</"},
        {"", "PROPPATCH", "/docs/a.txt", {"--data", setLive}, 207, "424 Failed Dependency"},
        {"", "PROPFIND", "/docs/a.txt", {"-H", "Depth: 0", "--data", getColor}, 207, "blue</"},
        {"", "PROPPATCH", "/docs/a.txt", {"--data", removeColor}, 207, "HTTP/1.1 200 OK"},
        {"", "PROPFIND", "/docs/a.txt", {"-H", "Depth: 0", "--data", getColor}, 207, "404 Not"},
        {"", "PROPPATCH", "/docs/a.txt", {"--data", "<x/>"}, 400, ""},
        {"",
         "PROPPATCH",
         "/docs/a.txt",
         {"--data", "<!DOCTYPE x [<!ENTITY e \"b\">]><D:propertyupdate xmlns:D=\"DAV:\"/>"},
         400,
         ""},
        {"", "PROPPATCH", "/docs/missing", {"--data", setColor}, 404, ""},
        {kGuest, "PROPPATCH", "/photos/p.jpg", {"--data", setColor}, 403, ""},
        // LOCK and UNLOCK
        {"", "LOCK", "/docs/a.txt", {"--data", lockBody("exclusive")}, 200, "Lock-Token: <opaque"},
        {"", "PUT", "/docs/a.txt", {"--data-binary", "x"}, 423, ""},
        {"", "DELETE", "/docs/a.txt", {}, 423, ""},
        {"", "MOVE", "/docs/a.txt", {"-H", dest + "/docs/e.txt"}, 423, ""},
        {"", "PROPPATCH", "/docs/a.txt", {"--data", setColor}, 423, ""},
        {"", "COPY", "/docs/c.txt", {"-H", dest + "/docs/a.txt"}, 423, ""},
        {"",
         "PUT",
         "/docs/a.txt",
         {"--data-binary", "x", "-H", "If: (<opaquelocktoken:nope>)"},
         412,
         ""},
        {"", "PUT", "/docs/a.txt", {"--data-binary", "x", "-H", "If: (<{T}>"}, 400, ""},
        {kGuest, "PUT", "/docs/a.txt", {"--data-binary", "x", "-H", "If: (<{T}>)"}, 423, ""},
        {kGuest, "UNLOCK", "/docs/a.txt", {"-H", "Lock-Token: <{T}>"}, 403, ""},
        {"", "PUT", "/docs/a.txt", {"--data-binary", "locked edit", "-H", "If: (<{T}>)"}, 204, ""},
        {"",
         "PUT",
         "/docs/a.txt",
         {"--data-binary", "x", "-H", "If: (<{T}> [\"wrong\"])"},
         412,
         ""},
        {"",
         "PROPFIND",
         "/docs/a.txt",
         {"-H", "Depth: 0", "--data", getColor},
         207,
         "<D:exclusive/>"},
        {"", "LOCK", "/docs/a.txt", {"--data", lockBody("shared")}, 423, ""},
        {"",
         "LOCK",
         "/docs/a.txt",
         {"-H", "If: (<{T}>)", "-H", "Timeout: Second-100"},
         200,
         "Second-100"},
        {"", "LOCK", "/docs/a.txt", {"-H", "If: (<opaquelocktoken:nope>)"}, 412, ""},
        {"", "UNLOCK", "/docs/a.txt", {"-H", "Lock-Token: <opaquelocktoken:nope>"}, 409, ""},
        {"", "UNLOCK", "/docs/a.txt", {"-H", "Lock-Token: <{T}>"}, 204, ""},
        {"", "PUT", "/docs/a.txt", {"--data-binary", "free again"}, 204, ""},
        // Shared locks: each holder's token opens the door.
        {"", "LOCK", "/docs/d.txt", {"--data", lockBody("shared")}, 200, "<D:shared/>"},
        {"", "LOCK", "/docs/d.txt", {"--data", lockBody("shared")}, 200, "<D:shared/>"},
        {"", "LOCK", "/docs/d.txt", {"--data", lockBody("exclusive")}, 423, ""},
        {"", "PUT", "/docs/d.txt", {"--data-binary", "x"}, 423, ""},
        {"", "PUT", "/docs/d.txt", {"--data-binary", "shared edit", "-H", "If: (<{P}>)"}, 204, ""},
        // A folder locked in depth: its new members need the token; a name locked
        // before it exists becomes an empty file.
        {"", "LOCK", "/docs/tree/", {"--data", lockBody("exclusive")}, 200, "infinity"},
        {"", "PUT", "/docs/tree/new.txt", {"--data-binary", "x"}, 423, ""},
        {"", "MKCOL", "/docs/tree/newdir", {}, 423, ""},
        {"", "DELETE", "/docs/tree/in/f.txt", {}, 423, ""},
        {"", "DELETE", "/docs/tree", {}, 423, ""},
        {"", "PUT", "/docs/tree/new.txt", {"--data-binary", "x", "-H", "If: (<{T}>)"}, 201, ""},
        {"",
         "PUT",
         "/docs/tree/in/f.txt",
         {"--data-binary", "y", "-H", "If: </docs/tree/> (<{T}>)"},
         204,
         ""},
        {"", "UNLOCK", "/docs/tree/", {"-H", "Lock-Token: <{T}>"}, 204, ""},
        {"", "LOCK", "/docs/fresh.txt", {"--data", lockBody("exclusive")}, 201, ""},
        {"", "LOCK", "/docs/none/fresh.txt", {"--data", lockBody("exclusive")}, 409, ""},
        {"", "LOCK", "/docs/a.txt", {"--data", "<D:lockinfo xmlns:D=\"DAV:\"/>"}, 400, ""},
        {kGuest, "LOCK", "/photos/p.jpg", {"--data", lockBody("exclusive")}, 403, ""},
    };
    QString token, previous;
    for (const auto& c : cases) {
        QStringList extra;
        for (QString a : c.extra) extra << a.replace("{T}", token).replace("{P}", previous);
        Reply r = curl(c.from, c.method, c.path, extra);
        EXPECT_EQ(r.status, c.status) << c.from << " " << c.method << " " << c.path << " "
                                      << extra.join(' ').toStdString() << "\n"
                                      << r.body.toStdString();
        EXPECT_TRUE((r.body + r.headers).contains(c.part))
            << c.method << " " << c.path << ": " << (r.headers + r.body).toStdString();
        if (int at = r.headers.indexOf("Lock-Token: <"); at >= 0) {
            previous = token;
            token = r.headers.mid(at + 13, r.headers.indexOf('>', at) - at - 13);
        }
    }
    EXPECT_EQ(*vq::read_file(tmp / "docs/a.txt"), "free again");
    EXPECT_EQ(*vq::read_file(tmp / "docs/d.txt"), "shared edit");
    EXPECT_EQ(*vq::read_file(tmp / "docs/tree/in/f.txt"), "y");
    EXPECT_EQ(*vq::read_file(tmp / "docs/fresh.txt"), "");
    EXPECT_EQ(*vq::read_file(tmp / "music/tree/in/f.txt"), "deep");
    EXPECT_FALSE(fs::exists(tmp / "docs/tree2/link"));
    EXPECT_FALSE(fs::exists(tmp / "docs/stolen"));
}

// Locks time out by the lock table's clock, without waiting.
TEST_F(WebDav, LocksTimeOut) {
    int64_t now = 1'000'000;
    service->setLockClock([&] { return now; });
    Reply r = curl("", "LOCK", "/docs/a.txt",
                   {"-H", "Timeout: Second-60", "--data",
                    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                    "<D:locktype><D:write/></D:locktype></D:lockinfo>"});
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_TRUE(r.body.contains("Second-60"));
    EXPECT_EQ(curl("", "PUT", "/docs/a.txt", {"--data-binary", "x"}).status, 423);
    now += 59'000;
    EXPECT_EQ(curl("", "PUT", "/docs/a.txt", {"--data-binary", "x"}).status, 423);
    now += 2'000;
    EXPECT_EQ(curl("", "PUT", "/docs/a.txt", {"--data-binary", "after"}).status, 204);
}

// A shared folder replaced by a link after sharing: nothing is read or written where
// the link points, and the share answers 403 until the folder is back.
TEST_F(WebDav, ASwappedShareRootIsNotFollowed) {
    fs::create_directories(tmp / "elsewhere");
    put("elsewhere/passwd", "not yours");
    fs::rename(tmp / "docs", tmp / "docs.orig");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "docs");
    const QString dest = "Destination: http://127.0.0.1:9800";
    struct Case {
        const char* method;
        const char* path;
        QStringList extra;
    } cases[] = {
        {"GET", "/docs/passwd", {}},
        {"PROPFIND", "/docs/", {"-H", "Depth: 1"}},
        {"PUT", "/docs/planted", {"--data-binary", "x"}},
        {"MKCOL", "/docs/planted-dir", {}},
        {"DELETE", "/docs/passwd", {}},
        {"COPY", "/docs/passwd", {"-H", dest + "/music/copied"}},
        {"PROPPATCH", "/docs/passwd", {"--data", "<D:propertyupdate xmlns:D=\"DAV:\"/>"}},
        {"LOCK", "/docs/passwd", {"--data", "<D:lockinfo xmlns:D=\"DAV:\"/>"}},
    };
    for (const auto& c : cases) {
        Reply r = curl("", c.method, c.path, c.extra);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.path << ": " << r.body.toStdString();
        EXPECT_FALSE(r.body.contains("not yours")) << c.method;
    }
    EXPECT_EQ(*vq::read_file(tmp / "elsewhere/passwd"), "not yours");
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/planted"));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere/planted-dir"));
    EXPECT_FALSE(fs::exists(tmp / "music/copied"));
    // The folder back in its place is served again.
    fs::remove(tmp / "docs");
    fs::rename(tmp / "docs.orig", tmp / "docs");
    EXPECT_EQ(curl("", "GET", "/docs/a.txt").status, 200);
}

// litmus, the WebDAV protocol suite, against a share: classes 1 and 2 whole.
TEST_F(WebDav, LitmusPasses) {
    if (!fs::exists("/usr/bin/litmus")) GTEST_SKIP() << "litmus is not installed";
    fs::create_directories(tmp / "docs/litmus-home");
    // litmus leaves its logs in the folder it runs in.
    auto r = vq::test::qtRunProcess("/usr/bin/env",
                                    {"-C", QString::fromStdString(tmp.path().string()),
                                     "/usr/bin/litmus", "http://127.0.0.1:9800/docs/litmus-home/"},
                                    {}, 240'000);
    EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("FAIL")) << r.out.toStdString();
    for (const char* suite : {"basic", "copymove", "props", "locks", "http"})
        EXPECT_TRUE(r.out.contains(QByteArray("summary for `") + suite + "': of"))
            << suite << "\n"
            << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("WARNING")) << r.out.toStdString();
}

namespace {

// Holds a copy or deletion on its worker at the first entry inside the tree, until the
// test lets it go or the work is told to stop.
struct WorkGate {
    std::atomic<bool> reached{false}, open{false};
    WebDavService::WorkerStep step() {
        return [this](const std::string& name, const std::atomic<bool>& stop) {
            if (name.rfind(".vq-put-", 0) == 0) return;  // the tree itself, not yet inside
            reached = true;
            while (!open && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    }
};

}  // namespace

// A long copy or deletion runs beside other requests: the server answers them while the
// work is held on its worker, changes to the trees it works on answer 423, and each
// ends whole or as it began: a copy whose client left is removed, a deletion stopped
// with the server puts back what remains.
TEST_F(WebDav, CopiesAndDeletionsRunBesideOtherRequests) {
    const QString dest = "Destination: http://127.0.0.1:9800";
    fs::create_directories(tmp / "docs/big/in");
    for (int i = 0; i < 8; ++i)
        put("docs/big/in/f" + std::to_string(i) + ".txt", "data " + std::to_string(i));
    // The hidden trees under docs; -1 when the walk lost its way because the server's
    // worker removed a folder under it meanwhile (a wait then asks again).
    auto hidden = [&] {
        int n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tmp / "docs", ec), end; !ec && it != end;
             it.increment(ec))
            n += it->path().filename().string().rfind(".vq-put-", 0) == 0;
        return ec ? -1 : n;
    };
    auto started = [&](const QString& method, const QString& path, QStringList extra) {
        auto* p = new QProcess;
        p->start("/usr/bin/curl",
                 QStringList{"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method}
                     << extra << "http://127.0.0.1:9800" + path);
        EXPECT_TRUE(p->waitForStarted(10000));
        return std::unique_ptr<QProcess>(p);
    };
    auto statusOf = [](QProcess& p) {
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return p.state() == QProcess::NotRunning; }, 60000));
        return p.readAllStandardOutput().toInt();
    };
    struct During {
        const char* method;
        const char* path;
        QStringList extra;
        int status;
    };

    // A copy held on its worker: others are served, its trees take no changes.
    {
        WorkGate gate;
        service->setWorkerStep(gate.step());
        auto copy = started("COPY", "/docs/big", {"-H", dest + "/docs/big2"});
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return gate.reached.load(); }));
        const During during[] = {
            {"GET", "/docs/a.txt", {}, 200},
            {"PROPFIND", "/docs/big2", {"-H", "Depth: 0"}, 404},
            {"PUT", "/docs/big2", {"--data-binary", "x"}, 423},
            {"DELETE", "/docs/big", {}, 423},
            {"PUT", "/docs/big/in/new.txt", {"--data-binary", "x"}, 423},
            {"PUT", "/docs/other.txt", {"--data-binary", "x"}, 201},
        };
        for (const auto& d : during)
            EXPECT_EQ(curl("", d.method, d.path, d.extra).status, d.status)
                << d.method << " " << d.path;
        gate.open = true;
        EXPECT_EQ(statusOf(*copy), 201);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(
                vq::read_file(tmp / ("docs/big2/in/f" + std::to_string(i) + ".txt")).value_or(""),
                "data " + std::to_string(i));
        EXPECT_EQ(hidden(), 0);
        EXPECT_EQ(curl("", "PUT", "/docs/big2/in/after.txt", {"--data-binary", "x"}).status, 201);
    }
    // A copy over an existing folder whose client leaves: the destination stays as it was.
    {
        WorkGate gate;
        service->setWorkerStep(gate.step());
        auto copy = started("COPY", "/docs/big", {"-H", dest + "/docs/sub"});
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return gate.reached.load(); }));
        copy->kill();
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return hidden() == 0; }));
        EXPECT_TRUE(fs::is_directory(tmp / "docs/sub"));
        EXPECT_FALSE(fs::exists(tmp / "docs/sub/in"));
        EXPECT_TRUE(vq::test::qtWaitFor([&] {
            return curl("", "PUT", "/docs/sub/x.txt", {"--data-binary", "x"}).status == 201;
        }));
    }
    // A deletion held on its worker: the folder is gone at once, and its name takes no
    // changes until the deletion ends.
    {
        WorkGate gate;
        service->setWorkerStep(gate.step());
        auto del = started("DELETE", "/docs/big2", {});
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return gate.reached.load(); }));
        const During during[] = {
            {"GET", "/docs/big2/in/f0.txt", {}, 404},
            {"GET", "/docs/a.txt", {}, 200},
            {"PUT", "/docs/big2", {"--data-binary", "x"}, 423},
        };
        for (const auto& d : during)
            EXPECT_EQ(curl("", d.method, d.path, d.extra).status, d.status)
                << d.method << " " << d.path;
        EXPECT_FALSE(curl("", "PROPFIND", "/docs/", {"-H", "Depth: 1"}).body.contains("big2"));
        gate.open = true;
        EXPECT_EQ(statusOf(*del), 204);
        EXPECT_FALSE(fs::exists(tmp / "docs/big2"));
        EXPECT_EQ(hidden(), 0);
    }
    // A deletion the server's stop interrupts: what remains is back under its name.
    {
        WorkGate gate;
        service->setWorkerStep(gate.step());
        auto del = started("DELETE", "/docs/big", {});
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return gate.reached.load(); }));
        delete listeners;
        listeners = nullptr;
        delete service;
        service = nullptr;
        EXPECT_TRUE(fs::is_directory(tmp / "docs/big/in"));
        EXPECT_EQ(hidden(), 0);
        statusOf(*del);
    }
}

// A member folder: a share another account writes into, with a quota, a floor on its
// disk's free space, and the host's own records inside it (".corvane"). It holds 100 KiB
// of the member's and one record of the host's before the server starts counting.
class MemberFolder : public WebDav {
  protected:
    static constexpr int64_t kKiB = 1024;

    void SetUp() override {
        WebDav::SetUp();
        fs::create_directories(tmp / "bob@x.test/.corvane/chat/chat_threads");
        put("bob@x.test/old.bin", std::string(100 * kKiB, 'o'));
        put("bob@x.test/.corvane/chat/chat_threads/1700000000000_aaaa.json", "{}");
        put("hundred.bin", std::string(100 * kKiB, 'h'));
        ASSERT_TRUE(shares.add(folder(), "app", "account", "", "", ""));
    }
    std::string folder() const { return (tmp / "bob@x.test").string(); }
    QString file(const char* name) const {
        return "@" + QString::fromStdString((tmp / name).string());
    }
    // The tables as the app hands them over: account 7 (the guest) owns the folder.
    void limit(int64_t quota, int64_t minFree) {
        auto t = AccessTables::from_message(nlohmann::json{
            {"guest_addrs", {"100.64.0.20"}},
            {"addr_accounts", {{{"addr", "100.64.0.20"}, {"account", 7}}}},
            {"acl", {{{"share", folder()}, {"accounts", {7}}}}},
            {"limits",
             {{{"share", folder()},
               {"quota", quota},
               {"min_free", minFree},
               {"kept", {".corvane"}}}}},
        });
        ASSERT_TRUE(t) << t.error().text;
        access.replace(*t);
        service->measureLimited();
        // Only a quota needs the folder counted.
        if (quota > 0) {
            ASSERT_TRUE(vq::test::qtWaitFor([&] { return service->usage().known(folder()); }));
        }
    }
    // Work in progress left in the folder.
    int hidden() const {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(tmp / "bob@x.test"))
            n += e.path().filename().string().starts_with(".vq-put-");
        return n;
    }
    void restart() {
        delete listeners;
        delete service;
        service = new WebDavService(shares, access);
        listeners = new WebDavListeners(service, 9800);
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return listeners->bound().size() >= 3; }));
    }
};

// The member writes until its folder's quota is used: each write that would pass it is
// refused (507) before a byte lands, whatever way the bytes come (a declared body, a
// chunked one, a copy, a new folder, a lock's empty file); the owner's writes are still
// served; what frees room gives it back; after a restart what is on disk still counts.
TEST_F(MemberFolder, TheMembersWritesStopAtTheFolderQuota) {
    // 1 MiB holds what is there (100 KiB, and the records: three folders and a file of a
    // block each, 16 KiB), nine files of 100 KiB and two blocks more.
    limit(1024 * kKiB, 0);
    const QString at = "/bob@x.test/";
    const QString dest = QString("Destination: http://") + kServer + ":9800" + at;
    const QString lockInfo =
        "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    const QString chunked = "Transfer-Encoding: chunked";
    for (int i = 1; i <= 9; ++i)
        ASSERT_EQ(curl(kGuest, "PUT", at + "f" + QString::number(i),
                       {"--data-binary", file("hundred.bin")})
                      .status,
                  201)
            << i;
    struct Step {
        const char* from;
        const char* method;
        QString path;
        QStringList extra;
        int status;
    };
    const auto run = [&](std::initializer_list<Step> steps) {
        for (const auto& s : steps) {
            Reply r = curl(s.from, s.method, at + s.path, s.extra);
            EXPECT_EQ(r.status, s.status) << s.from << " " << s.method << " "
                                          << s.path.toStdString() << ": " << r.body.toStdString();
            if (s.status == 507) {
                EXPECT_TRUE(r.body.contains("this folder holds at most 1 MiB"))
                    << r.body.toStdString();
            }
        }
    };
    run({
        {kGuest, "PUT", "f10", {"--data-binary", file("hundred.bin")}, 507},
        {kGuest, "PUT", "c10", {"-H", chunked, "--data-binary", file("hundred.bin")}, 507},
        {kGuest, "COPY", "f1", {"-H", dest + "g1"}, 507},
        {kGuest, "MKCOL", "d1", {}, 201},
        {kGuest, "LOCK", "l1", {"--data", lockInfo}, 201},
        {kGuest, "MKCOL", "d2", {}, 507},
        {kGuest, "PUT", "tiny", {"--data-binary", "x"}, 507},
        {kGuest, "PUT", "tiny", {"-H", chunked, "--data-binary", "x"}, 507},
        // A file replaced by one of its size takes no more room.
        {kGuest, "PUT", "f1", {"--data-binary", file("hundred.bin")}, 204},
    });
    for (const char* name : {"f10", "c10", "g1", "d2", "tiny"})
        EXPECT_FALSE(fs::exists(tmp / "bob@x.test" / name)) << name;
    EXPECT_EQ(hidden(), 0);

    // Counted from the disk again after a restart: the folder is as full as it was.
    restart();
    limit(1024 * kKiB, 0);
    run({
        {kGuest, "PUT", "tiny", {"--data-binary", "x"}, 507},
        // The owner's writes are served over the quota, and count.
        {kOwn, "PUT", "own.bin", {"--data-binary", file("hundred.bin")}, 201},
        {"", "PUT", "local.txt", {"--data-binary", "x"}, 201},
        {kGuest, "DELETE", "f1", {}, 204},
        {kGuest, "PUT", "f1", {"--data-binary", file("hundred.bin")}, 507},
        {kOwn, "DELETE", "own.bin", {}, 204},
        {"", "DELETE", "local.txt", {}, 204},
        {kGuest, "PUT", "f1", {"--data-binary", file("hundred.bin")}, 201},
        {kGuest, "PUT", "tiny", {"--data-binary", "x"}, 507},
    });
    // A folder removed is counted again: its block comes back once the walk is done.
    EXPECT_EQ(curl(kGuest, "DELETE", at + "d1").status, 204);
    EXPECT_TRUE(vq::test::qtWaitFor([&] {
        return curl(kGuest, "PUT", at + "tiny", {"--data-binary", "x"}).status == 201;
    }));
    EXPECT_EQ(hidden(), 0);

    int64_t stored = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "bob@x.test"))
        if (e.is_regular_file()) stored += int64_t(e.file_size());
    EXPECT_LE(stored, 1024 * kKiB);
}

// Under the disk's floor a guest's writes are refused and the owner's served.
TEST_F(MemberFolder, TheDisksFloorHoldsForGuests) {
    struct statvfs v {};
    ASSERT_EQ(::statvfs(tmp.path().c_str(), &v), 0);
    const int64_t free = int64_t(v.f_bavail) * int64_t(v.f_frsize);
    constexpr int64_t kGiB = 1024 * 1024 * kKiB;
    // The floor one GiB above what is free now: any write of a guest would pass it.
    limit(0, (free / kGiB + 1) * kGiB);
    const QString at = "/bob@x.test/";
    const QString dest = QString("Destination: http://") + kServer + ":9800" + at;
    const struct {
        const char* from;
        const char* method;
        const char* path;
        QStringList extra;
        int status;
    } cases[] = {
        {kGuest, "PUT", "a", {"--data-binary", "x"}, 507},
        {kGuest, "PUT", "b", {"-H", "Transfer-Encoding: chunked", "--data-binary", "x"}, 507},
        {kGuest, "MKCOL", "c", {}, 507},
        {kGuest, "COPY", "old.bin", {"-H", dest + "d"}, 507},
        {kOwn, "PUT", "own", {"--data-binary", "x"}, 201},
        {"", "MKCOL", "local", {}, 201},
    };
    for (const auto& c : cases) {
        Reply r = curl(c.from, c.method, at + c.path, c.extra);
        EXPECT_EQ(r.status, c.status) << c.from << " " << c.method << " " << c.path;
        if (c.status == 507) {
            EXPECT_TRUE(r.body.contains("the host keeps")) << r.body.toStdString();
        }
    }
    EXPECT_EQ(hidden(), 0);
    limit(0, 0);
    EXPECT_EQ(curl(kGuest, "PUT", at + "a", {"--data-binary", "x"}).status, 201);
}

// The host's records in the folder are read by the member and never changed by it, by
// any method or name; the owner's devices still change them.
TEST_F(MemberFolder, TheHostsRecordsAreNotChangedThroughTheShare) {
    limit(0, 0);
    const QString dest = QString("Destination: http://") + kServer + ":9800/bob@x.test/";
    const QString record = ".corvane/chat/chat_threads/1700000000000_aaaa.json";
    const QString lockInfo =
        "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    const QString patch =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:c>x</Z:c>"
        "</D:prop></D:set></D:propertyupdate>";
    ASSERT_EQ(curl(kGuest, "PUT", "/bob@x.test/mine.json", {"--data-binary", "{}"}).status, 201);
    const struct {
        const char* method;
        QString path;
        QStringList extra;
    } refused[] = {
        {"PUT", record, {"--data-binary", "{\"forged\":1}"}},
        {"PUT", ".corvane/chat/chat_threads/1700000000001_bbbb.json", {"--data-binary", "{}"}},
        {"PUT", ".CORVANE/chat/x", {"--data-binary", "x"}},
        {"MKCOL", ".corvane/more", {}},
        {"DELETE", record, {}},
        {"DELETE", ".corvane", {}},
        {"MOVE", ".corvane", {"-H", dest + "moved"}},
        {"MOVE", "mine.json", {"-H", dest + record}},
        {"MOVE", "mine.json", {"-H", dest + ".corvane"}},
        {"COPY", "mine.json", {"-H", dest + record}},
        {"COPY", "mine.json", {"-H", dest + ".corvane/chat/chat_threads/1700000000002_cccc.json"}},
        {"LOCK", ".corvane/chat/new.json", {"--data", lockInfo}},
        {"PROPPATCH", record, {"--data", patch}},
    };
    for (const auto& c : refused) {
        Reply r = curl(kGuest, c.method, "/bob@x.test/" + c.path, c.extra);
        EXPECT_EQ(r.status, 403) << c.method << " " << c.path.toStdString();
        EXPECT_TRUE(r.body.contains("kept by the host")) << r.body.toStdString();
    }
    EXPECT_EQ(*vq::read_file(tmp / "bob@x.test" / record.toStdString()), "{}");
    EXPECT_FALSE(fs::exists(tmp / "bob@x.test/.corvane/chat/chat_threads/1700000000001_bbbb.json"));
    EXPECT_FALSE(fs::exists(tmp / "bob@x.test/.corvane/chat/chat_threads/1700000000002_cccc.json"));
    EXPECT_FALSE(fs::exists(tmp / "bob@x.test/moved"));
    EXPECT_TRUE(fs::exists(tmp / "bob@x.test/mine.json"));
    // Read as before; a name beside it is the member's own.
    EXPECT_EQ(curl(kGuest, "GET", "/bob@x.test/" + record).status, 200);
    EXPECT_EQ(curl(kGuest, "PUT", "/bob@x.test/.corvane2", {"--data-binary", "x"}).status, 201);
    EXPECT_EQ(curl(kOwn, "PUT", "/bob@x.test/" + record, {"--data-binary", "{\"own\":1}"}).status,
              204);
}

namespace {

// A file system mounted for one test and gone with it.
class ScopedMount {
  public:
    ScopedMount(const fs::path& at, const char* type, const char* options) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount(type, at.c_str(), type, 0, options) == 0;
    }
    ~ScopedMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    fs::path at_;
    bool mounted_ = false;
};

// Sets or clears the immutable flag: not even root changes such a file or folder.
bool setImmutable(const fs::path& p, bool on) {
    vq::Fd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A PROPPATCH body: each of `names` set to `value`, or removed. One value may hold at
// most 16 KiB, so four of 15,000 bytes are about what one request carries.
QString propertyUpdate(const QStringList& names, const std::string& value, bool remove = false) {
    QString props;
    for (const QString& n : names)
        props += remove ? QString("<Z:%1/>").arg(n)
                        : QString("<Z:%1>%2</Z:%1>").arg(n, QString::fromStdString(value));
    return QString(
               "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:%1><D:prop>%2"
               "</D:prop></D:%1></D:propertyupdate>")
        .arg(remove ? "remove" : "set", props);
}

// The sizes of the properties in a file's attributes.
int64_t attributeBytes(const fs::path& p) {
    char names[8192];
    const ssize_t n = ::listxattr(p.c_str(), names, sizeof names);
    int64_t total = 0;
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(names + i)) + 1)
        total += std::max<ssize_t>(::getxattr(p.c_str(), names + i, nullptr, 0), 0);
    return total;
}

}  // namespace

// Guests' properties on shares they write: kept in the property file (a file system
// without user attributes: ramfs) they stay within the account's bound, across restarts;
// kept in attributes (tmpfs, which bounds them by nothing of its own) one resource holds
// at most its bound. The owner's devices are never refused.
class GuestProperties : public WebDav {
  protected:
    void SetUp() override {
        WebDav::SetUp();
        ram = std::make_unique<ScopedMount>(tmp / "ram", "ramfs", "mode=0755");
        mem = std::make_unique<ScopedMount>(tmp / "mem", "tmpfs", "size=16m,mode=0755");
        ASSERT_TRUE(ram->mounted() && mem->mounted());
        for (const char* s : {"ram", "mem"})
            ASSERT_TRUE(shares.add((tmp / s).string(), "user", "account", "", "", ""));
        service->setPropertyStore(tmp / "props.json");
        auto t = AccessTables::from_message(nlohmann::json{
            {"guest_addrs", {"100.64.0.20"}},
            {"addr_accounts", {{{"addr", "100.64.0.20"}, {"account", 7}}}},
            {"acl",
             {{{"share", (tmp / "ram").string()}, {"accounts", {7}}},
              {{"share", (tmp / "mem").string()}, {"accounts", {7}}}}},
        });
        ASSERT_TRUE(t) << t.error().text;
        access.replace(*t);
    }
    void TearDown() override {
        WebDav::TearDown();
        ram.reset();
        mem.reset();
    }
    void restart() {
        delete listeners;
        delete service;
        service = new WebDavService(shares, access);
        service->setPropertyStore(tmp / "props.json");
        listeners = new WebDavListeners(service, 9800);
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return listeners->bound().size() >= 3; }));
    }
    // Sets (or removes) the four properties "<group>0" to "<group>3".
    Reply patch(const char* from, const QString& path, const char* group, const std::string& value,
                bool remove = false) {
        QStringList names;
        for (int i = 0; i < 4; ++i) names << group + QString::number(i);
        return curl(from, "PROPPATCH", path, {"--data", propertyUpdate(names, value, remove)});
    }
    int64_t fileSize() const {
        std::error_code ec;
        const auto n = fs::file_size(tmp / "props.json", ec);
        return ec ? 0 : int64_t(n);
    }

    std::unique_ptr<ScopedMount> ram, mem;
};

TEST_F(GuestProperties, InThePropertyFileAnAccountKeepsAtMostItsBound) {
    const std::string big(15'000, 'v');
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(curl(kGuest, "PUT", "/ram/f" + QString::number(i), {"--data-binary", "x"}).status,
                  201);
    int kept = 0;
    Reply last;
    for (int i = 0; i < 30; ++i) {
        last = patch(kGuest, "/ram/f" + QString::number(i), "big", big);
        ASSERT_EQ(last.status, 207);
        if (!last.body.contains("200 OK")) break;
        ++kept;
    }
    EXPECT_GE(kept, 15);
    EXPECT_TRUE(last.body.contains("507 Insufficient Storage")) << last.body.toStdString();
    EXPECT_TRUE(
        last.body.contains("the properties your account keeps on this host take at most "
                           "1 MiB"))
        << last.body.toStdString();
    EXPECT_LE(fileSize(), DeadProps::kPerAccount + 16 * 1024);
    // The owner's device sets as much, and is not refused.
    const Reply own = patch(kOwn, "/ram/f29", "big", big);
    EXPECT_TRUE(own.body.contains("200 OK")) << own.body.toStdString();

    // Whose each property is outlives a restart.
    restart();
    const QString next = "/ram/f" + QString::number(kept);
    EXPECT_TRUE(patch(kGuest, next, "big", big).body.contains("507"));
    // A copy's properties count as the copier's: those past its bound are not copied.
    EXPECT_EQ(curl(kGuest, "COPY", "/ram/f0",
                   {"-H", QString("Destination: http://") + kServer + ":9800/ram/copy"})
                  .status,
              201);
    EXPECT_FALSE(curl(kGuest, "PROPFIND", "/ram/copy", {"-H", "Depth: 0"}).body.contains("big3"));
    // What the account removes gives room back: its properties, or their resources.
    EXPECT_TRUE(patch(kGuest, "/ram/f0", "big", "", true).body.contains("200 OK"));
    EXPECT_EQ(curl(kGuest, "DELETE", "/ram/f1").status, 204);
    EXPECT_EQ(curl(kGuest, "DELETE", "/ram/copy").status, 204);
    int again = 0;
    for (int i = kept; i < 30; ++i) {
        last = patch(kGuest, "/ram/f" + QString::number(i), "big", big);
        if (!last.body.contains("200 OK")) break;
        ++again;
    }
    EXPECT_EQ(again, 2);
    EXPECT_TRUE(last.body.contains("507")) << last.body.toStdString();
    EXPECT_LE(fileSize(), DeadProps::kPerAccount + 4 * int64_t(big.size()) + 16 * 1024);
}

TEST_F(GuestProperties, InAttributesOneResourceKeepsAtMostItsBound) {
    const std::string big(15'000, 'v');
    ASSERT_EQ(curl(kGuest, "PUT", "/mem/a", {"--data-binary", "x"}).status, 201);
    EXPECT_TRUE(patch(kGuest, "/mem/a", "one", big).body.contains("200 OK"));
    const Reply second = patch(kGuest, "/mem/a", "two", big);
    EXPECT_TRUE(second.body.contains("507 Insufficient Storage")) << second.body.toStdString();
    EXPECT_TRUE(second.body.contains("a file or folder keeps at most 64 KiB of properties"));
    // Replacing a value by one of its size, or removing one, is no growth.
    EXPECT_TRUE(patch(kGuest, "/mem/a", "one", std::string(15'000, 'w')).body.contains("200 OK"));
    EXPECT_LE(attributeBytes(tmp / "mem/a"), DeadProps::kPerResource);
    EXPECT_TRUE(patch(kGuest, "/mem/a", "one", "", true).body.contains("200 OK"));
    EXPECT_TRUE(patch(kGuest, "/mem/a", "two", big).body.contains("200 OK"));
    // The owner's device is not refused.
    EXPECT_TRUE(patch(kOwn, "/mem/a", "three", big).body.contains("200 OK"));
    // Each value is stored with the element around it.
    EXPECT_GE(attributeBytes(tmp / "mem/a"), 120'000);
    EXPECT_LE(attributeBytes(tmp / "mem/a"), 120'000 + 1000);
}

// In a member folder, properties in attributes count with the folder's files: a guest's
// that would pass the quota are refused, and the count after a restart (a walk of the
// disk) still holds them.
TEST_F(MemberFolder, PropertiesCountWithTheFolder) {
    for (const char* f : {"p1", "p2", "p3"}) put(std::string("bob@x.test/") + f, "x");
    limit(int64_t(1) << 30, 0);
    const int64_t used = service->usage().used(folder());
    // Room for the properties of two files: on ext4 a file's attributes take a block.
    const int64_t quota = used + 2 * FolderUsage::kBlock;
    limit(quota, 0);
    const QString small =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:c>" +
        QString(300, 'v') + "</Z:c></D:prop></D:set></D:propertyupdate>";
    const QString drop =
        "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:remove><D:prop><Z:c/>"
        "</D:prop></D:remove></D:propertyupdate>";
    auto patch = [&](const char* from, const char* file, const QString& body) {
        return curl(from, "PROPPATCH", QString("/bob@x.test/") + file, {"--data", body}).body;
    };
    EXPECT_TRUE(patch(kGuest, "p1", small).contains("200 OK"));
    EXPECT_TRUE(patch(kGuest, "p2", small).contains("200 OK"));
    const QByteArray refused = patch(kGuest, "p3", small);
    EXPECT_TRUE(refused.contains("507 Insufficient Storage")) << refused.toStdString();
    EXPECT_TRUE(refused.contains("this folder holds at most")) << refused.toStdString();
    EXPECT_EQ(attributeBytes(tmp / "bob@x.test/p3"), 0);

    restart();
    limit(quota, 0);
    EXPECT_TRUE(patch(kGuest, "p3", small).contains("507"));
    // The owner's device is served over the quota; what the guest removes gives room.
    EXPECT_TRUE(patch(kOwn, "old.bin", small).contains("200 OK"));
    EXPECT_TRUE(patch(kOwn, "old.bin", drop).contains("200 OK"));
    EXPECT_TRUE(patch(kGuest, "p1", drop).contains("200 OK"));
    EXPECT_TRUE(patch(kGuest, "p3", small).contains("200 OK"));
}

// A guest's failed deletions and copies (a file made immutable stands for whatever makes
// them fail) are named in the log once per reason every 30 s, the repeats counted on the
// next line; the owner's own failures are named each time.
TEST_F(WebDav, AGuestsFailedCopiesAndDeletionsAreLoggedOncePerReason) {
    grant();
    int64_t now = 0;
    service->setLogClock([&] { return now; });
    const fs::path log = tmp / "core.log";
    vq::core::set_log_file(log.string());
    fs::create_directories(tmp / "docs/stuck/in");
    put("docs/stuck/in/keep", "k");
    fs::create_directories(tmp / "docs/frozen");
    struct Unfreeze {
        fs::path a, b;
        ~Unfreeze() {
            setImmutable(a, false);
            setImmutable(b, false);
            vq::core::set_log_file("");
        }
    } unfreeze{tmp / "docs/stuck/in/keep", tmp / "docs/frozen"};
    ASSERT_TRUE(setImmutable(unfreeze.a, true) && setImmutable(unfreeze.b, true));
    const QString into = QString("Destination: http://") + kServer + ":9800/docs/frozen/x";
    auto lines = [&](const char* part) {
        int n = 0;
        for (const auto& line :
             QByteArray::fromStdString(vq::read_file(log).value_or("")).split('\n'))
            n += line.contains(part);
        return n;
    };
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(curl(kGuest, "DELETE", "/docs/stuck").status, 403);
        EXPECT_EQ(curl(kGuest, "COPY", "/docs/a.txt", {"-H", into}).status, 403);
    }
    EXPECT_TRUE(fs::exists(tmp / "docs/stuck/in/keep"));
    EXPECT_EQ(lines("account 7 delete docs 403: a deletion in docs failed: cannot delete"), 1);
    EXPECT_EQ(lines("account 7 copy docs 403: a copy into docs did not complete: copy failed"), 1);
    EXPECT_EQ(lines("docs/stuck"), 0);
    EXPECT_EQ(lines("docs/frozen"), 0);
    now += WebDavService::kRefusalLogMs;
    EXPECT_EQ(curl(kGuest, "DELETE", "/docs/stuck").status, 403);
    EXPECT_EQ(lines("a deletion in docs failed: cannot delete (19 more like it)"), 1);
    // The owner's device: one line each time, naming what failed.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(curl(kOwn, "DELETE", "/docs/stuck").status, 403);
    EXPECT_EQ(lines("webdav: deleting docs/stuck failed"), 2);
}
