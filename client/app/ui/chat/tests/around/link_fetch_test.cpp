// Link previews fetched from a real HTTP server on loopback (loopback allowed by the
// test's options), and the address checks with loopback refused.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>

#include <qhttp/server.h>

#include "qt_testutil.h"
#include "ui/chat/cards/link_fetch.h"

namespace vq::chat::cards {
namespace {

using vq::test::qtRun;
using vq::test::qtWaitFor;

// Pages by path; every request is counted by path.
struct PageServer {
    qhttp::Server server;
    QHash<QString, int> hits;
    int total = 0;
    QHash<QString, std::pair<int, QByteArray>> pages;  // status, body
    QHash<QString, QByteArray> redirects;              // path → Location

    PageServer() {
        server.setHandler([this](qhttp::Exchange* e) {
            ++total;
            ++hits[e->path()];
            e->discardBody();
            if (redirects.contains(e->path())) {
                e->respond(302, {}, {}, {{"Location", redirects.value(e->path())}});
                return;
            }
            const auto page = pages.value(e->path(), {404, QByteArray()});
            e->respond(page.first, page.second, "text/html; charset=utf-8");
        });
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

LinkFetchOptions loopbackOptions() {
    LinkFetchOptions o;
    o.allowLoopback = true;
    return o;
}

const LinkPreviewEntry& waitDone(LinkPreviewCache& cache, const QString& url) {
    const LinkPreviewEntry& e = cache.request(url);
    EXPECT_TRUE(qtWaitFor([&] { return e.done; }));
    return e;
}

TEST(LinkFetch, TwoCardsOneRequestAndFailuresCached) {
    PageServer s;
    s.pages[QStringLiteral("/a")] = {200, "<html><title>Alpha</title></html>"};
    LinkPreviewCache cache(loopbackOptions());
    const QString a = s.base() + QStringLiteral("/a");
    const LinkPreviewEntry& first = cache.request(a);
    const LinkPreviewEntry& second = cache.request(a);
    EXPECT_EQ(&first, &second);
    ASSERT_TRUE(qtWaitFor([&] { return first.done; }));
    ASSERT_TRUE(first.meta.has_value());
    EXPECT_EQ(first.meta->title, QStringLiteral("Alpha"));
    EXPECT_EQ(first.meta->host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(s.hits.value(QStringLiteral("/a")), 1);

    const QString missing = s.base() + QStringLiteral("/missing");
    EXPECT_FALSE(waitDone(cache, missing).meta.has_value());
    EXPECT_FALSE(cache.request(missing).meta.has_value());
    EXPECT_EQ(s.hits.value(QStringLiteral("/missing")), 1);
}

TEST(LinkFetch, PagesWithoutACard) {
    PageServer s;
    // Beyond the cap and the one 64 KiB read that may cross it.
    QByteArray big(131'072 + 65'536 + 10, 'x');
    s.pages[QStringLiteral("/big")] = {200, "<html>" + big + "<title>Late</title>"};
    QByteArray near(120'000, 'y');
    s.pages[QStringLiteral("/near")] = {200, "<html>" + near + "<title>Early</title>"};
    s.pages[QStringLiteral("/img")] = {200, R"(<meta property="og:image" content="/x.png">)"};
    LinkPreviewCache cache(loopbackOptions());
    EXPECT_FALSE(waitDone(cache, s.base() + QStringLiteral("/big")).meta.has_value());
    // Within the cap (plus the read that crosses it) the title is found.
    EXPECT_TRUE(waitDone(cache, s.base() + QStringLiteral("/near")).meta.has_value());
    EXPECT_FALSE(waitDone(cache, s.base() + QStringLiteral("/img")).meta.has_value());
    EXPECT_FALSE(waitDone(cache, QStringLiteral("mailto:a@example.org")).meta.has_value());
    EXPECT_EQ(s.hits.value(QStringLiteral("/x.png")), 0);
}

TEST(LinkFetch, VideoLinkWithFailingOembedKeepsTheCard) {
    PageServer s;
    s.pages[QStringLiteral("/oembed")] = {500, "no"};
    // The thumbnails: the test waits for both, so that no fetch is left in flight when
    // it ends.
    QImage thumb(4, 3, QImage::Format_RGB32);
    thumb.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    thumb.save(&buffer, "PNG");
    s.pages[QStringLiteral("/vi/abcdef/mqdefault.jpg")] = {200, png};
    s.pages[QStringLiteral("/vi/ghijkl/mqdefault.jpg")] = {200, png};
    LinkFetchOptions o = loopbackOptions();
    o.video.oembedOrigin = QUrl(s.base());
    o.video.thumbOrigin = QUrl(s.base());
    LinkPreviewCache cache(o);
    const auto& e = waitDone(cache, QStringLiteral("https://youtu.be/abcdef"));
    ASSERT_TRUE(e.meta.has_value());
    EXPECT_TRUE(e.meta->title.isEmpty());
    EXPECT_EQ(e.meta->image.path(), QStringLiteral("/vi/abcdef/mqdefault.jpg"));
    EXPECT_EQ(e.meta->host, QStringLiteral("youtu.be"));
    EXPECT_EQ(s.hits.value(QStringLiteral("/oembed")), 1);

    s.pages[QStringLiteral("/oembed")] = {200, R"({"title":"Clip"})"};
    const auto& ok = waitDone(cache, QStringLiteral("https://www.youtube.com/watch?v=ghijkl"));
    ASSERT_TRUE(ok.meta.has_value());
    EXPECT_EQ(ok.meta->title, QStringLiteral("Clip"));
    EXPECT_TRUE(qtWaitFor([&] { return !e.image.isNull() && !ok.image.isNull(); }));
}

TEST(LinkFetch, ASilentServerEndsWithoutACard) {
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (auto* c = silent.nextPendingConnection()) held.append(c);
    });
    LinkFetchOptions o = loopbackOptions();
    o.limits.connectMs = 300;
    o.limits.headMs = 300;
    o.limits.totalMs = 600;
    LinkPreviewCache cache(o);
    const auto& e =
        waitDone(cache, QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()));
    EXPECT_FALSE(e.meta.has_value());
    EXPECT_EQ(held.size(), 1);
}

TEST(LinkFetch, RedirectsByHandAtMostThree) {
    PageServer s;
    s.pages[QStringLiteral("/page")] = {200, "<title>End</title>"};
    const QByteArray base = s.base().toUtf8();
    for (int i = 0; i < 4; ++i) {
        s.redirects[QStringLiteral("/r%1").arg(i)] =
            i == 3 ? base + "/page" : base + "/r" + QByteArray::number(i + 1);
    }
    LinkPreviewCache cache(loopbackOptions());
    EXPECT_TRUE(waitDone(cache, s.base() + QStringLiteral("/r1")).meta.has_value());   // 3
    EXPECT_FALSE(waitDone(cache, s.base() + QStringLiteral("/r0")).meta.has_value());  // 4
    s.redirects[QStringLiteral("/ftp")] = "ftp://127.0.0.1/page";
    EXPECT_FALSE(waitDone(cache, s.base() + QStringLiteral("/ftp")).meta.has_value());
}

TEST(AddressChecks, RefusedRanges) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"198.51.100.10", true},
        {"8.8.8.8", true},
        {"2001:db8::1", true},
        {"127.0.0.1", false},
        {"127.9.9.9", false},
        {"0.0.0.0", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.1.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"fd2f:9c0a:71e4::5", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:198.51.100.10", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addressAllowed(QHostAddress(QString::fromLatin1(c.address))), c.allowed)
            << c.address;
    }
    EXPECT_TRUE(addressAllowed(QHostAddress(QStringLiteral("127.0.0.1")), true));
    EXPECT_TRUE(addressAllowed(QHostAddress(QStringLiteral("::1")), true));
    EXPECT_FALSE(addressAllowed(QHostAddress(QStringLiteral("10.0.0.1")), true));
}

// Names that resolve into refused ranges connect nowhere: a server on loopback counts.
class MapResolver final : public HostResolver {
  public:
    QHash<QString, QList<QHostAddress>> map;
    QCoro::Task<QList<QHostAddress>> resolve(QString host) override { co_return map.value(host); }
};

TEST(AddressChecks, ResolvedNamesAreCheckedBeforeConnecting) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::Any, 0));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (auto* c = listener.nextPendingConnection()) {
            ++connections;
            c->deleteLater();
        }
    });
    auto resolver = std::make_shared<MapResolver>();
    const QStringList refused = {QStringLiteral("127.0.0.1"), QStringLiteral("0.0.0.0"),
                                 QStringLiteral("::1"), QStringLiteral("::ffff:127.0.0.1")};
    for (int i = 0; i < refused.size(); ++i) {
        resolver->map.insert(QStringLiteral("n%1.test").arg(i), {QHostAddress(refused[i])});
    }
    LinkFetchOptions o;
    o.resolver = resolver;
    LinkPreviewCache cache(o);
    for (int i = 0; i < refused.size(); ++i) {
        const QString url = QStringLiteral("http://n%1.test:%2/").arg(i).arg(listener.serverPort());
        EXPECT_FALSE(waitDone(cache, url).meta.has_value()) << refused[i].toStdString();
    }
    // Literal addresses are checked the same way.
    EXPECT_FALSE(waitDone(cache, QStringLiteral("http://127.0.0.1:%1/").arg(listener.serverPort()))
                     .meta.has_value());
    QCoreApplication::processEvents();
    EXPECT_EQ(connections, 0);
}

}  // namespace
}  // namespace vq::chat::cards
