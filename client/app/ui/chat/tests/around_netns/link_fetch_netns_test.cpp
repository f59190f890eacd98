// Link previews with loopback refused, inside this test's own network namespace: a page
// on an interface's 198.51.100.10 gives a card, while its redirect to 127.0.0.1 and
// an og:image there reach nothing (the loopback server counts no request), and a fourth
// redirect ends without a card.
#include <gtest/gtest.h>

#include <QProcess>

#include <qhttp/server.h>

#include "qt_testutil.h"
#include "ui/chat/cards/link_fetch.h"

namespace vq::chat::cards {
namespace {

bool ip(const QStringList& args) {
    return vq::test::qtRunProcess(QStringLiteral("ip"), args).code == 0;
}

struct Server {
    qhttp::Server server;
    int hits = 0;
    QHash<QString, QByteArray> pages;
    QHash<QString, QByteArray> redirects;
    explicit Server(const QHostAddress& at) {
        server.setHandler([this](qhttp::Exchange* e) {
            ++hits;
            e->discardBody();
            if (redirects.contains(e->path())) {
                e->respond(302, {}, {}, {{"Location", redirects.value(e->path())}});
            } else if (pages.contains(e->path())) {
                e->respond(200, pages.value(e->path()), "text/html");
            } else {
                e->respond(404);
            }
        });
        EXPECT_TRUE(server.listen(at, 0));
    }
    QString base(const QString& host) const {
        return QStringLiteral("http://%1:%2").arg(host).arg(server.serverPort());
    }
};

TEST(LinkFetchNetns, OutsidePageYesLoopbackNever) {
    // A veth pair stands in for an outside interface (the dummy driver may be missing).
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("vqv0"),
                    QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                    QStringLiteral("name"), QStringLiteral("vqv1")}));
    ASSERT_TRUE(
        ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("198.51.100.10/24"),
            QStringLiteral("dev"), QStringLiteral("vqv0")}));
    for (const char* dev : {"vqv0", "vqv1"}) {
        ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), QString::fromLatin1(dev),
                        QStringLiteral("up")}));
    }

    Server inside(QHostAddress::LocalHost);
    inside.pages[QStringLiteral("/secret")] = "<title>Router admin</title>";
    inside.pages[QStringLiteral("/i.png")] = "not an image";
    Server outside(QHostAddress(QStringLiteral("198.51.100.10")));
    const QString in = inside.base(QStringLiteral("127.0.0.1"));
    const QString out = outside.base(QStringLiteral("198.51.100.10"));
    outside.pages[QStringLiteral("/page")] =
        "<title>Outside</title><meta property=\"og:image\" content=\"" + in.toUtf8() + "/i.png\">";
    outside.redirects[QStringLiteral("/to-loopback")] = (in + QStringLiteral("/secret")).toUtf8();
    for (int i = 0; i < 4; ++i) {
        outside.redirects[QStringLiteral("/r%1").arg(i)] =
            (i == 3 ? out + QStringLiteral("/page") : out + QStringLiteral("/r%1").arg(i + 1))
                .toUtf8();
    }

    LinkPreviewCache cache;  // loopback refused, as in the app
    const auto wait = [&](const QString& url) -> const LinkPreviewEntry& {
        const LinkPreviewEntry& e = cache.request(url);
        EXPECT_TRUE(vq::test::qtWaitFor([&] { return e.done; }));
        return e;
    };
    const auto& page = wait(out + QStringLiteral("/page"));
    ASSERT_TRUE(page.meta.has_value());
    EXPECT_EQ(page.meta->title, QStringLiteral("Outside"));
    EXPECT_FALSE(wait(out + QStringLiteral("/to-loopback")).meta.has_value());
    EXPECT_FALSE(wait(in + QStringLiteral("/secret")).meta.has_value());
    EXPECT_FALSE(wait(out + QStringLiteral("/r0")).meta.has_value());  // a fourth redirect
    EXPECT_TRUE(wait(out + QStringLiteral("/r1")).meta.has_value());   // three
    // The picture fetch ran (and was refused) before the entry settles for good.
    vq::test::qtWaitFor([] { return false; }, 300);
    EXPECT_EQ(inside.hits, 0);
    EXPECT_TRUE(page.image.isNull());
}

}  // namespace
}  // namespace vq::chat::cards
