// The share server in a private namespace, driven by curl: every method's edges as one
// table, the callers (local root and another uid, own device, guests by IPv4 and IPv6,
// a guest without account), and paths that try to leave a share.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QProcess>

#include <filesystem>

#include "host_addrs.h"
#include "netns.h"
#include "qt_testutil.h"
#include "testutil.h"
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

class WebDav : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* a : {kServer, kGuest, kGuestNoAccount, kOwn})
            ASSERT_EQ(run("/usr/sbin/ip", {"addr", "replace", QString(a) + "/32", "dev", "lo"}), 0);
        ASSERT_EQ(
            run("/usr/sbin/ip", {"-6", "addr", "replace", "fd2f:9c0a:71e4::1/128", "dev", "lo"}),
            0);
        ASSERT_EQ(
            run("/usr/sbin/ip", {"-6", "addr", "replace", QString(kGuest6) + "/128", "dev", "lo"}),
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
        // Only loopback counts as this host: the overlay addresses on lo stand for
        // callers on other devices.
        service->setLocalCheck([](const QHostAddress& a) { return a.isLoopback(); });
        listeners = new WebDavListeners(service, 9800);
        ASSERT_TRUE(vq::test::qtWaitFor([&] { return listeners->bound().size() >= 3; }));
    }
    void TearDown() override {
        delete listeners;
        delete service;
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

}  // namespace

TEST_F(WebDav, MethodEdgesAsALocalCaller) {
    const QString dest = "Destination: http://127.0.0.1:9800";
    struct Case {
        const char* method;
        const char* path;
        QStringList extra;
        int status;
        const char* body_part;  // must appear in the body (or headers for HEAD/OPTIONS)
    } cases[] = {
        {"OPTIONS", "/", {}, 200, "DAV: 1"},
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
        {"COPY", "/docs/a.txt", {"-H", dest + "/docs/c.txt"}, 405, ""},
        {"LOCK", "/docs/a.txt", {}, 405, ""},
        {"PROPPATCH", "/docs/a.txt", {}, 405, ""},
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
    // With the real check, an address of this host is a local process, also over IPv6:
    // the kernel names its owner.
    service->setLocalCheck(is_local_address);
    grant();
    EXPECT_EQ(curl("fd2f:9c0a:71e4::1", "GET", "/music/song.mp3").status, 200);
    EXPECT_EQ(curl(kGuest6, "GET", "/music/song.mp3").status, 200);  // on this host: local
    auto nobody = vq::test::as_uid_prefix(65534, 65534);
    EXPECT_EQ(curl("fd2f:9c0a:71e4::1", "GET", "/music/song.mp3", {}, nobody).status,
              kClosedUnread);
}
