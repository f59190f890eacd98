// A bubble with a link shows the first link's preview card once the active cache has a
// preview, takes no space before, and shows none while no cache is active.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <QImage>
#include "chat/chat_service.h"
#include "chat/guides/guides.h"

#include "ui/chat/bubbles.h"
#include "ui/chat/cards/attachment_view.h"
#include "ui/chat/cards/link_card.h"
#include "ui/chat/cards/link_fetch.h"
#include "ui/chat/service_pane_backend.h"
#include "ui/shot.h"
#include "util/app_time.h"

namespace vq::chat {
namespace {

class Core final : public PaneAppCore {
  public:
    std::optional<qint64> accountId() const override { return 42; }
    std::optional<qint64> vid() const override { return 5; }
    QString meshAddress() const override { return {}; }
    QString email() const override { return QStringLiteral("me@example.test"); }
    void log(const QString&) override {}
};

// A real chat service on a temporary folder, its pane backend and a pane environment.
struct Bed {
    app::ManualAppTime time{1'741'359'600'000};
    QTemporaryDir dir;
    app::ChatService service{time, app::ChatService::Options{dir.path()}};
    Core core;
    app::rooms::GuideActions guides;
    ServicePaneBackend backend{service, core, guides};
    std::shared_ptr<PaneEnv> env = [this] {
        auto e = std::make_shared<PaneEnv>();
        e->time = &time;
        e->backend = &backend;
        return e;
    }();
};

BubbleSpec linkMessage() {
    BubbleSpec spec;
    spec.message.role = app::ChatRole::assistant;
    spec.message.text = QStringLiteral("See https://example.org/a and https://example.org/b");
    spec.message.ts = 1'741'359'600;
    return spec;
}

TEST(BubblePreview, FirstLinkOnceThereIsAPreview) {
    Bed bed;
    auto env = bed.env;
    int relayouts = 0;
    env->relayout = [&](QWidget*) { ++relayouts; };

    {
        MessageBubble plain(env, linkMessage());
        EXPECT_FALSE(plain.findChild<QWidget*>(QStringLiteral("linkPreview")));
    }

    // A cache whose fetches can reach nothing (no resolver answers), filled by hand.
    cards::LinkFetchOptions offline;
    struct NoNames final : cards::HostResolver {
        QCoro::Task<QList<QHostAddress>> resolve(QString) override { co_return {}; }
    };
    offline.resolver = std::make_shared<NoNames>();
    auto previews = std::make_shared<cards::LinkPreviewCache>(offline);
    cards::LinkPreviewCache& cache = *previews;
    env->linkPreviews = previews;
    MessageBubble bubble(env, linkMessage());
    bubble.resize(480, bubble.heightForWidth(480));
    const int before = bubble.heightForWidth(480);
    EXPECT_FALSE(bubble.findChild<QWidget*>(QStringLiteral("linkPreview")));
    cache.put(
        QStringLiteral("https://example.org/a"),
        {true, cards::LinkMeta{QStringLiteral("Alpha page"), QUrl(), QStringLiteral("example.org")},
         QImage()});
    auto* card = bubble.findChild<cards::LinkPreviewCard*>(QStringLiteral("linkPreview"));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->url(), QStringLiteral("https://example.org/a"));
    EXPECT_EQ(card->title(), QStringLiteral("Alpha page"));
    EXPECT_GT(bubble.heightForWidth(480), before);
    EXPECT_GE(relayouts, 1);
    bubble.resize(480, bubble.heightForWidth(480));
    shot(&bubble, QStringLiteral("bubble-preview"), QSize(480, bubble.heightForWidth(480)));
}

class CachedOnly final : public cards::AttachmentSource {
  public:
    QString cached;
    std::optional<QString> localPathForShareRef(const QString&) override { return std::nullopt; }
    std::optional<QString> cachedAttachment(const QString&) override { return cached; }
    QCoro::Task<std::optional<QString>> findCachedAttachment(QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> fetchAttachment(QString, QString) override {
        co_return std::nullopt;
    }
    bool isClient() const override { return false; }
    bool isGuestRoom(const QString&) const override { return false; }
    bool guestHostDownFor(const QString&) const override { return false; }
    bool openUrl(const QUrl&) override { return true; }
    void snack(const QString&, int) override {}
};

TEST(BubbleAttachments, ViewsThroughTheActiveSource) {
    Bed bed;
    auto env = bed.env;
    BubbleSpec spec;
    spec.message.role = app::ChatRole::user;
    spec.message.text = QStringLiteral("the chart");
    spec.message.attachments = {QStringLiteral("/host/gone/chart.png")};
    spec.message.ts = 1'741'359'600;
    MessageBubble names(env, spec);
    EXPECT_FALSE(names.findChild<cards::AttachmentView*>());

    auto source = std::make_shared<CachedOnly>();
    source->cached = bed.dir.filePath(QStringLiteral("chart.png"));
    QImage(400, 300, QImage::Format_RGB32).save(source->cached);
    env->attachments = source;
    MessageBubble bubble(env, spec);
    auto* view = bubble.findChild<cards::AttachmentView*>();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->showsImage());  // from the cache, no fetch
    EXPECT_GT(bubble.heightForWidth(480), 200);
}

}  // namespace
}  // namespace vq::chat
