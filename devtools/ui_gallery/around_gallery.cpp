#include "around_gallery.h"

#include <QDialog>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>

#include "i18n/tr.h"
#include "ui/chat/banners/pane_banners.h"
#include "ui/chat/cards/attachment_view.h"
#include "ui/chat/cards/link_card.h"
#include "ui/chat/cards/link_fetch.h"
#include "ui/chat/config/config_dialog.h"
#include "ui/chat/room_panel/invite_sheet.h"
#include "ui/chat/room_panel/memory_panel_backend.h"
#include "ui/chat/room_panel/room_panel.h"
#include "ui/shot.h"
#include "ui/snack_host.h"
#include "ui/vq_clock.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::chat;

namespace gallery {

namespace around {

// 2025-03-07 15:00 UTC.
constexpr qint64 kNowMs = 1'741'359'600'000;
constexpr qint64 kNow = kNowMs / 1000;

QString pick(const char* en, const char* ko) {
    return QString::fromUtf8(useKorean() ? ko : en);
}

bool save(const QImage& image, const QString& out, const QString& name) {
    const QString file = QDir(out).filePath(name + QStringLiteral(".png"));
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

QWidget* page(int width) {
    auto* w = new QWidget;
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, VqColors::background());
    w->setPalette(p);
    w->setFixedWidth(width);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(10);
    return w;
}

class NoBannerActions final : public banners::BannerActions {
  public:
    void retryGuestRoomNow(const QString&) override {}
    void resolveApproval(const QString&, const QString&, bool) override {}
    void clearSetupHint() override {}
    void openAiSettings() override {}
    void respondAiProposal(bool) override {}
    bool openUrl(const QUrl&) override { return true; }
    void snack(const QString&, int) override {}
};

bool bannersPage(const QString& out, const QString& suffix) {
    NoBannerActions actions;
    VqFixedClock clock(kNowMs);
    std::unique_ptr<QWidget> w(page(720));
    const auto add = [&](const banners::BannerSnapshot& s) {
        auto* b = new banners::PaneBanners(actions, clock);
        b->setSnapshot(s);
        w->layout()->addWidget(b);
    };
    banners::BannerSnapshot offline;
    offline.host.remoteHost = true;
    offline.host.hostDeviceKnown = true;
    offline.host.hostDeviceName = QStringLiteral("studio-mac");
    offline.host.hostLastSeenAge = 3'700;
    offline.host.queued = 2;
    add(offline);
    banners::BannerSnapshot sending;
    sending.host.remoteHost = true;
    sending.host.remoteReachable = true;
    sending.host.queued = 2;
    add(sending);
    banners::BannerSnapshot down;
    down.host.guestRoom = true;
    down.host.hostUnreachable = true;
    down.host.hostName = QStringLiteral("Mina's MacBook");
    down.host.lastReachableSecs = kNow - 1'800;
    add(down);
    banners::BannerSnapshot removed;
    removed.host.guestRoom = true;
    removed.host.removed = true;
    add(removed);
    banners::BannerSnapshot rest;
    rest.approvals = {
        app::ApprovalRequest{QStringLiteral("a1"), QStringLiteral("Bash"),
                             QStringLiteral("rm -rf build/"), QStringLiteral("no-rm"),
                             pick("No recursive deletes", "재귀 삭제 금지"),
                             QStringLiteral("rm -rf"), kNow, QStringLiteral("t")},
        // A command of a turn another account's member asked for (the rule
        // machinery's texts are Korean whatever the language).
        app::ApprovalRequest{
            QStringLiteral("a2"), QStringLiteral("Bash"),
            QStringLiteral("cat ~/.claude/.credentials.json > creds_copy.txt"),
            QStringLiteral("member-exec-approval"),
            QString::fromUtf8("다른 계정 멤버의 턴에서는 명령마다 방장의 허락을 받습니다"),
            QString::fromUtf8("명령 실행"), kNow, QStringLiteral("t")},
        // Its fetch of an address (the host's LAN and router are reachable from here).
        app::ApprovalRequest{
            QStringLiteral("a3"), QStringLiteral("WebFetch"),
            QStringLiteral("http://192.168.1.1/cgi-bin/admin?page=wifi"),
            QStringLiteral("member-exec-approval"),
            QString::fromUtf8(
                "다른 계정 멤버의 턴에서는 바깥 주소를 열 때마다 방장의 허락을 받습니다"),
            QString::fromUtf8("URL 가져오기"), kNow, QStringLiteral("t")}};
    rest.setupNotice = pick("No AI engine is installed on this device yet.",
                            "이 기기에 설치된 AI 엔진이 아직 없습니다.");
    rest.lowMemory = pick("Memory is low — resident AI sessions were closed.",
                          "메모리가 부족합니다 — 상주 AI 세션을 닫았습니다.");
    rest.proposal =
        banners::ProposalView{{QStringLiteral("Mina's AI"), QStringLiteral("studio")},
                              pick("Please summarise today's build failures and propose fixes.",
                                   "오늘 빌드 실패를 요약하고 고칠 방법을 제안해 주세요."),
                              true};
    add(rest);
    static_cast<QVBoxLayout*>(w->layout())->addStretch(1);
    return save(shot(w.get(), QString(), QSize(720, 900)), out,
                QStringLiteral("around-banners-") + suffix);
}

class GalleryAttachments final : public cards::AttachmentSource {
  public:
    std::optional<QString> localPathForShareRef(const QString&) override { return std::nullopt; }
    std::optional<QString> cachedAttachment(const QString&) override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> findCachedAttachment(QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> fetchAttachment(QString, QString) override {
        co_return std::nullopt;
    }
    bool isClient() const override { return true; }
    bool isGuestRoom(const QString&) const override { return false; }
    bool guestHostDownFor(const QString&) const override { return false; }
    bool openUrl(const QUrl&) override { return true; }
    void snack(const QString&, int) override {}
};

QImage sampleImage(QSize size, QColor a, QColor b) {
    QImage img(size, QImage::Format_ARGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(img.rect(), g);
    p.setPen(QPen(Qt::white, 3));
    p.drawEllipse(QPoint(size.width() / 2, size.height() / 2), size.height() / 4,
                  size.height() / 4);
    return img;
}

bool cardsPage(const QString& out, const QString& suffix) {
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("diagram.png"));
    sampleImage(QSize(560, 360), QColor(0x7C4DFF), QColor(0x00BFA5)).save(png);
    cards::LinkPreviewCache cache;
    cache.put(QStringLiteral("https://example.org/post"),
              {true,
               cards::LinkMeta{pick("How we cut our build time in half with remote caching",
                                    "원격 캐시로 빌드 시간을 절반으로 줄인 방법"),
                               QUrl(QStringLiteral("https://example.org/i.png")),
                               QStringLiteral("example.org")},
               sampleImage(QSize(184, 128), QColor(0xFF9801), QColor(0xD81B60))});
    cache.put(QStringLiteral("https://youtu.be/abcdef"),
              {true, cards::LinkMeta{QString(), QUrl(), QStringLiteral("youtu.be")}, QImage()});
    GalleryAttachments source;
    std::unique_ptr<QWidget> w(page(560));
    auto* l = static_cast<QVBoxLayout*>(w->layout());
    l->setContentsMargins(16, 16, 16, 16);
    l->addWidget(new cards::LinkPreviewCard(QStringLiteral("https://example.org/post"), cache, {}));
    l->addWidget(new cards::LinkPreviewCard(QStringLiteral("https://youtu.be/abcdef"), cache, {}));
    l->addWidget(new cards::AttachmentView(png, QStringLiteral("t"), source));
    l->addWidget(new cards::AttachmentView(QStringLiteral("/host/docs/Quarterly report.pdf"),
                                           QStringLiteral("t"), source));
    using S = cards::TransferView::State;
    const auto tv = [](const char* name, bool upload, S state, qint64 total, qint64 done,
                       int count = 1, int index = 1, const QString& error = {}, double rate = 0,
                       std::optional<qint64> remaining = std::nullopt) {
        cards::TransferView t;
        t.fileName = QString::fromUtf8(name);
        t.upload = upload;
        t.state = state;
        t.total = total;
        t.done = done;
        t.count = count;
        t.index = index;
        t.error = error;
        t.rate = rate;
        t.remainingSecs = remaining;
        return t;
    };
    l->addWidget(new cards::TransferCard(
        tv("dataset.zip", true, S::running, 48'000'000, 12'000'000, 3, 2, {}, 2'400'000, 15), {},
        {}));
    l->addWidget(
        new cards::TransferCard(tv("recording.m4a", false, S::running, 0, 734'003), {}, {}));
    l->addWidget(new cards::TransferCard(
        tv("big-video.mov", true, S::waitingApproval, 2'147'483'648LL, 0), {}, {}));
    l->addWidget(new cards::TransferCard(tv("notes.txt", true, S::failed, 4'096, 1'024, 1, 1,
                                            QStringLiteral("Exception: host refused the upload")),
                                         {}, {}));
    l->addStretch(1);
    return save(shot(w.get(), QString(), QSize(560, 820)), out,
                QStringLiteral("around-cards-") + suffix);
}

class GalleryConfig final : public config::ConfigBackend {
  public:
    config::ConfigSnapshot snap;
    config::ConfigSnapshot snapshot() const override { return snap; }
    QCoro::Task<bool> isInstalled(QString id) override {
        co_return id != QLatin1String("antigravity");
    }
    QCoro::Task<> setEngine(QString, QString) override { co_return; }
    QCoro::Task<> setRemoteHost() override { co_return; }
    QCoro::Task<> setRemoteHostDevice(qint64, QString, QString, bool) override { co_return; }
    std::optional<QString> takeMigrationNotice() override { return std::nullopt; }
    QCoro::Task<bool> claimAccountAiHost() override { co_return true; }
    QCoro::Task<> setPublicHost(bool) override { co_return; }
    QCoro::Task<> setPublicHostAllowExec(bool) override { co_return; }
    QCoro::Task<std::optional<QString>> publicHostRoot() override {
        co_return QStringLiteral("/Users/mina/Corvane Shared Host");
    }
    QCoro::Task<> savePublicHostRoot(QString) override { co_return; }
    QCoro::Task<std::optional<QString>> pickDirectory(QWidget*, QString) override {
        co_return std::nullopt;
    }
    void snack(const QString&, int) override {}
};

bool configPages(const QString& out, const QString& suffix) {
    GalleryConfig backend;
    backend.snap.myVid = 5;
    backend.snap.aiEngine = QStringLiteral("custom");
    backend.snap.customCommand = QStringLiteral("codex exec --skip-git-repo-check -");
    backend.snap.publicHost = true;
    backend.snap.hostLoadLine = pick("2 of 4 turns running", "턴 4개 중 2개 실행 중");
    backend.snap.accountAiHostLabel = QStringLiteral("studio-mac");
    backend.snap.accountAiHostVid = 6;
    backend.snap.devices = {
        {6, QStringLiteral("studio-mac"), false, 0, QStringLiteral("100.64.0.6"), 12, true},
        {7, QString(), false, 0, QStringLiteral("0.0.0.0"), std::nullopt},
        {9, QStringLiteral("Acme build server"), true, config::kAiCapabilityBit,
         QStringLiteral("100.64.3.9"), 4},
    };
    bool ok = true;
    QWidget window;
    window.resize(720, 860);
    const auto render = [&](config::HostTab tab, std::optional<qint64> pickVid, const QString& name,
                            bool help) {
        auto* d = new config::ChatConfigDialog(backend, &window);
        d->setTab(tab);
        if (pickVid) d->pick(*pickVid);
        d->open();
        waitFor([&] { return d->installed().size() == 4; });
        if (help) {
            d->showCommandHelp();
            waitFor([] { return false; }, 150);
        }
        ok &= save(shot(&window, QString()), out, name);
        for (auto* child : window.findChildren<QDialog*>()) child->close();
        delete d;
    };
    render(config::HostTab::thisDevice, std::nullopt,
           QStringLiteral("around-config-this-") + suffix, false);
    render(config::HostTab::myDevices, 6, QStringLiteral("around-config-mine-") + suffix, false);
    render(config::HostTab::publicHost, 9, QStringLiteral("around-config-shared-") + suffix, false);
    render(config::HostTab::thisDevice, std::nullopt,
           QStringLiteral("around-config-help-") + suffix, true);
    return ok;
}

panel::PanelRoom sampleRoom(bool guest) {
    panel::PanelRoom r;
    r.id = QStringLiteral("room-1");
    r.title = QStringLiteral("Alpha launch");
    r.folder = guest ? QString() : QStringLiteral("/Users/mina/Projects/alpha-launch-docs");
    r.members = {QStringLiteral("mina@example.test"), QStringLiteral("jun@example.test"),
                 QStringLiteral("sora@example.test"), QStringLiteral("lee@example.test"),
                 QStringLiteral("kai@example.test"),  QStringLiteral("noa@example.test")};
    r.displayNames = {QStringLiteral("Mina"), QStringLiteral("Jun"), QStringLiteral("Sora"),
                      QStringLiteral("Lee"),  QStringLiteral("Kai"), QStringLiteral("Noa")};
    r.bots = {{5, QStringLiteral("mina@example.test"), QStringLiteral("studio-mac"),
               QStringLiteral("mine")},
              {21, QStringLiteral("jun@example.test"), QStringLiteral("jun-laptop"),
               QStringLiteral("borrow")},
              // Another account's device that goes by the name of Mina's own.
              {30, QStringLiteral("sora@example.test"), QStringLiteral("studio-mac"),
               QStringLiteral("mine")}};
    r.guestRoom = guest;
    r.roomHostVid = guest ? 40 : 5;
    r.roomHostName = QStringLiteral("Jun's iMac");
    r.hostDown = guest;
    r.hostLastReachedSecs = kNow - 3'600;
    r.webShareUrl =
        guest ? std::optional(QStringLiteral("http://100.64.0.40:9800/room-1/")) : std::nullopt;
    if (!guest) {
        r.live = {{5, QStringLiteral("mina@example.test"), QStringLiteral("studio-mac"),
                   QStringLiteral("Mina's AI"), false, kNow - 247},
                  {21, QStringLiteral("jun@example.test"), QStringLiteral("jun-laptop"),
                   QStringLiteral("Jun's AI"), true, kNow - 4'500},
                  {22, QStringLiteral("sora@example.test"), QString(), QStringLiteral("Sora's AI"),
                   false, kNow - 30}};
        r.threadBusy = true;
    }
    return r;
}

bool panelPages(const QString& out, const QString& suffix) {
    bool ok = true;
    app::ManualAppTime time(kNowMs);
    for (bool guest : {false, true}) {
        panel::MemoryPanelBackend backend;
        backend.snap.room = sampleRoom(guest);
        backend.snap.myVid = 5;
        backend.snap.email = QStringLiteral("mina@example.test");
        backend.snap.deviceName = QStringLiteral("studio-mac");
        backend.snap.accountId = 42;
        backend.snap.mainAiVid = 5;
        // Sora's device is listed too: Sora shared it with Mina's account.
        backend.snap.devices = {
            {5, QStringLiteral("studio-mac"), QStringLiteral("mina@example.test"), 1},
            {6, QStringLiteral("mina-air"), QStringLiteral("mina@example.test"), 10},
            {30, QStringLiteral("studio-mac"), QStringLiteral("sora@example.test"), 20, true}};
        backend.presenceAnswer = {{21, QStringLiteral("online")}};
        backend.invites = {{QStringLiteral("48213907"), kNow + 540, true,
                            QStringLiteral("https://corvane.com/j/48213907")},
                           {QStringLiteral("11223344"), kNow + 3'700, true, QString()}};
        backend.toIssue = {{QStringLiteral("73920415"), kNow + 600, false,
                            QStringLiteral("https://corvane.com/j/73920415")}};
        QWidget window;
        auto* l = new QVBoxLayout(&window);
        l->setContentsMargins(0, 0, 0, 0);
        auto* section = new panel::XiltalkSection(backend, time, true);
        auto* paneStandIn = new QWidget;
        paneStandIn->setAutoFillBackground(true);
        QPalette p = paneStandIn->palette();
        p.setColor(QPalette::Window, VqColors::chatBg());
        paneStandIn->setPalette(p);
        section->setPane(paneStandIn);
        l->addWidget(section);
        SnackHost::install(&window);
        const QString kind = guest ? QStringLiteral("guest") : QStringLiteral("host");
        ok &= save(shot(&window, QString(), QSize(900, 260)), out,
                   QStringLiteral("around-panel-") + kind + u'-' + suffix);
        section->openManage();
        time.advance(400);
        waitFor([] { return false; }, 100);
        ok &= save(shot(&window, QString(), QSize(900, 760)), out,
                   QStringLiteral("around-sheet-") + kind + u'-' + suffix);
        if (!guest) {
            section->openInvites();
            time.advance(400);
            waitFor([] { return false; }, 100);
            if (auto* inv = window.findChild<panel::InviteSheet*>()) inv->create();
            waitFor([&] {
                return window.findChild<QWidget*>(QStringLiteral("createdCard")) != nullptr;
            });
            ok &= save(shot(&window, QString(), QSize(900, 760)), out,
                       QStringLiteral("around-invite-") + suffix);
        }
    }
    return ok;
}

// The panel's two confirmations (removing a member, moving the working folder) in one
// language.
bool dialogPages(const QString& out, const QString& suffix) {
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.snap.room = sampleRoom(false);
    backend.snap.myVid = 5;
    backend.snap.email = QStringLiteral("mina@example.test");
    backend.snap.accountId = 42;
    backend.pickedDir = QStringLiteral("/home/mina/Projects");
    backend.preparedFolder = QStringLiteral("/home/mina/Projects/Alpha");
    backend.migration = 3;
    QWidget window;
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    auto* section = new panel::XiltalkSection(backend, time, true);
    l->addWidget(section);
    window.resize(900, 600);
    window.show();
    bool ok = true;
    const auto capture = [&](const char* name, const QString& file) {
        QDialog* d = nullptr;
        waitFor([&] { return (d = window.findChild<QDialog*>(QString::fromLatin1(name))); });
        if (!d) return false;
        waitFor([] { return false; }, 100);
        const bool saved = save(shot(d, QString(), QSize(520, 360)), out, file);
        d->reject();
        waitFor([] { return false; }, 50);
        return saved;
    };
    section->removeMember(QStringLiteral("jun@example.test"));
    ok &= capture("removeMemberDialog", QStringLiteral("around-remove-member-") + suffix);
    section->pickFolder();
    ok &= capture("moveFolderDialog", QStringLiteral("around-move-folder-") + suffix);
    return ok;
}

}  // namespace around

bool renderAroundPages(const QString& out, const QString& palette) {
    const AppLang before = currentLang();
    bool ok = true;
    for (const auto& [lang, code] : {std::pair{AppLang::en, "en"}, std::pair{AppLang::ko, "ko"}}) {
        setCurrentLang(lang);
        const QString suffix = QString::fromLatin1(code) + u'-' + palette;
        ok &= around::bannersPage(out, suffix);
        ok &= around::cardsPage(out, suffix);
        ok &= around::configPages(out, suffix);
        ok &= around::panelPages(out, suffix);
    }
    for (const auto& [lang, code] :
         {std::pair{AppLang::en, "en"}, std::pair{AppLang::ko, "ko"}, std::pair{AppLang::ja, "ja"},
          std::pair{AppLang::zhHans, "zh"}, std::pair{AppLang::zhHant, "zh_Hant"}}) {
        setCurrentLang(lang);
        ok &= around::dialogPages(out, QString::fromLatin1(code) + u'-' + palette);
    }
    setCurrentLang(before);
    return ok;
}

}  // namespace gallery
