// The widgets around the chat pane, offscreen, over memory backends: banners and their
// actions, the attachment view's fetch and open paths, the AI placement dialog, the room
// panel with its participant sheet and presence spacing, and the invite sheet.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include "i18n/tr.h"
#include "qt_testutil.h"
#include "ui/chat/banners/pane_banners.h"
#include "ui/chat/cards/attachment_view.h"
#include "ui/chat/cards/card_kit.h"
#include "ui/chat/config/config_dialog.h"
#include "ui/chat/room_panel/invite_sheet.h"
#include "ui/chat/room_panel/memory_panel_backend.h"
#include "ui/chat/room_panel/room_panel.h"
#include "ui/folder_picker.h"
#include "ui/shot.h"
#include "ui/vq_clock.h"
#include "util/app_time.h"

namespace vq::chat {
namespace {

using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kNowMs = 1'741'359'600'000;
constexpr qint64 kNow = kNowMs / 1000;

struct En {
    AppLang was = currentLang();
    En() { setCurrentLang(AppLang::en); }
    ~En() { setCurrentLang(was); }
};

QAbstractButton* button(QWidget* root, const QString& name) {
    for (auto* b : root->findChildren<QAbstractButton*>()) {
        if (b->objectName() == name || b->accessibleName() == name) return b;
    }
    return nullptr;
}

// ---- banners

struct RecordingActions final : banners::BannerActions {
    QStringList calls;
    bool openOk = true;
    QList<std::pair<QString, int>> snacks;
    void retryGuestRoomNow(const QString& t) override {
        calls.append(QStringLiteral("retry ") + t);
    }
    void resolveApproval(const QString& thread, const QString& id, bool allow) override {
        calls.append(QStringLiteral("resolve %1 %2 %3").arg(thread, id).arg(allow));
    }
    void clearSetupHint() override { calls.append(QStringLiteral("clearSetup")); }
    void openAiSettings() override { calls.append(QStringLiteral("settings")); }
    void respondAiProposal(bool send) override {
        calls.append(QStringLiteral("proposal %1").arg(send));
    }
    bool openUrl(const QUrl& u) override {
        calls.append(QStringLiteral("open ") + u.toString());
        return openOk;
    }
    void snack(const QString& t, int ms) override { snacks.append({t, ms}); }
};

TEST(PaneBannersWidget, ActionsAndTheFailingOpener) {
    En en;
    RecordingActions actions;
    VqFixedClock clock(kNowMs);
    banners::PaneBanners b(actions, clock);
    banners::BannerSnapshot s;
    s.threadId = QStringLiteral("t1");
    s.host.guestRoom = true;
    s.host.hostUnreachable = true;
    s.approvals = {app::ApprovalRequest{QStringLiteral("r1"),
                                        QStringLiteral("Bash"),
                                        QStringLiteral("rm x"),
                                        {},
                                        QStringLiteral("No rm"),
                                        QStringLiteral("rm"),
                                        0,
                                        QStringLiteral("t1")}};
    s.setupNotice = QStringLiteral("No engine");
    s.proposal = banners::ProposalView{{}, QStringLiteral("do it"), false};
    b.setSnapshot(s);
    b.resize(700, 600);
    b.show();
    ASSERT_TRUE(button(&b, QStringLiteral("Retry")));
    button(&b, QStringLiteral("Retry"))->click();
    button(&b, QStringLiteral("Allow once"))->click();
    button(&b, QStringLiteral("Deny"))->click();
    button(&b, QStringLiteral("Dismiss"))->click();
    button(&b, QStringLiteral("AI settings"))->click();
    button(&b, QStringLiteral("Send"))->click();
    EXPECT_EQ(actions.calls,
              (QStringList{QStringLiteral("retry t1"), QStringLiteral("resolve t1 r1 1"),
                           QStringLiteral("resolve t1 r1 0"), QStringLiteral("clearSetup"),
                           QStringLiteral("settings"), QStringLiteral("proposal 1")}));
    actions.openOk = false;
    button(&b, QStringLiteral("setupHelp"))->click();
    ASSERT_EQ(actions.snacks.size(), 1);
    EXPECT_EQ(actions.snacks[0].second, 4000);
    EXPECT_TRUE(
        actions.snacks[0].first.startsWith(QStringLiteral("Could not open a browser: https://")));
    // Reachable remote host with two queued: only the sending line.
    banners::BannerSnapshot q;
    q.host.remoteHost = true;
    q.host.remoteReachable = true;
    q.host.queued = 2;
    b.setSnapshot(q);
    auto* line = b.findChild<VqLabel*>(QStringLiteral("queueLine"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text(), QStringLiteral("Sending 2 queued message(s)…"));
    b.setSnapshot({});
    QApplication::processEvents();
    EXPECT_FALSE(b.isVisible());
}

// "Allow once" held down (a mouse press until its release, an accessibility tool's press
// for a moment before it clicks) while the thread changes under it, as it does every
// moment while its AI waits on the answer: the banner waits to be drawn again, so the
// click reaches the approval, and the newest state shows once the button came up.
TEST(PaneBannersWidget, AHeldButtonsClickOutlastsARebuild) {
    const struct {
        const char* what;
        bool mouse;
    } cases[] = {{"a mouse press, then its release", true}, {"an accessibility press", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        En en;
        RecordingActions actions;
        VqFixedClock clock(kNowMs);
        banners::PaneBanners b(actions, clock);
        banners::BannerSnapshot s;
        s.threadId = QStringLiteral("t1");
        s.approvals = {app::ApprovalRequest{QStringLiteral("r1"),
                                            QStringLiteral("Bash"),
                                            QStringLiteral("rm -rf old_drafts"),
                                            {},
                                            QStringLiteral("No rm"),
                                            QStringLiteral("rm"),
                                            0,
                                            QStringLiteral("t1")}};
        b.setSnapshot(s);
        b.resize(700, 300);
        b.show();
        QPointer<QAbstractButton> allow = button(&b, QStringLiteral("approvalAllow"));
        ASSERT_TRUE(allow);
        // Through the window, as the window system delivers them: the release goes to the
        // widget that took the press while it is there, else to the one under the mouse.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&b));
        const QPoint at = allow->mapTo(&b, allow->rect().center());
        if (c.mouse)
            QTest::mousePress(b.windowHandle(), Qt::LeftButton, {}, at);
        else
            allow->animateClick();
        ASSERT_TRUE(allow->isDown());
        s.host.remoteHost = true;
        s.host.remoteReachable = true;
        s.host.queued = 1;
        b.setSnapshot(s);
        QApplication::processEvents();
        if (c.mouse) QTest::mouseRelease(b.windowHandle(), Qt::LeftButton, {}, at);
        EXPECT_TRUE(qtWaitFor([&] { return !actions.calls.isEmpty(); }));
        EXPECT_EQ(actions.calls, QStringList{QStringLiteral("resolve t1 r1 1")});
        EXPECT_TRUE(qtWaitFor([&] { return b.findChild<VqLabel*>(QStringLiteral("queueLine")); }));
    }
}

// ---- attachments

struct Source final : cards::AttachmentSource {
    QHash<QString, QString> cache;
    std::optional<QString> fetched;
    bool client = true, guest = false, down = false;
    int fetches = 0;
    QList<QUrl> opened;
    QStringList snacks;
    std::optional<QString> localPathForShareRef(const QString&) override { return std::nullopt; }
    std::optional<QString> cachedAttachment(const QString& a) override {
        return cache.contains(a) ? std::optional(cache.value(a)) : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> findCachedAttachment(QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> fetchAttachment(QString, QString) override {
        ++fetches;
        co_return std::optional<QString>(fetched);
    }
    bool isClient() const override { return client; }
    bool isGuestRoom(const QString&) const override { return guest; }
    bool guestHostDownFor(const QString&) const override { return down; }
    bool openUrl(const QUrl& u) override {
        opened.append(u);
        return true;
    }
    void snack(const QString& t, int) override { snacks.append(t); }
};

TEST(AttachmentViewWidget, FetchOpenAndHostDown) {
    QTemporaryDir dir;
    const QString pdf = dir.filePath(QStringLiteral("a.pdf"));
    const QString png = dir.filePath(QStringLiteral("b.png"));
    const QString launcher = dir.filePath(QStringLiteral("c.desktop"));
    QFile(pdf).open(QIODevice::WriteOnly);
    QImage(8, 8, QImage::Format_RGB32).save(png);
    {
        QFile f(launcher);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }
    const struct {
        QString fetched;
        QList<QUrl> opened;
        bool image;
    } cases[] = {
        {pdf, {QUrl::fromLocalFile(pdf)}, false},
        {png, {}, true},
        {launcher, {QUrl::fromLocalFile(dir.path())}, false},
    };
    for (const auto& c : cases) {
        Source src;
        src.fetched = c.fetched;
        cards::AttachmentView v(QStringLiteral("/host/") + QFileInfo(c.fetched).fileName(),
                                QStringLiteral("t"), src);
        v.activate();
        ASSERT_TRUE(qtWaitFor([&] { return !v.downloading() && v.local().has_value(); }));
        EXPECT_EQ(src.opened, c.opened) << c.fetched.toStdString();
        EXPECT_EQ(v.showsImage(), c.image);
    }
    EXPECT_FALSE(QFileInfo(launcher).isExecutable());  // fetched files lose execute bits

    {  // A view on screen keeps its row's height through the rebuilds of a fetch.
        Source src;
        src.fetched = pdf;
        cards::AttachmentView v(QStringLiteral("/host/a.pdf"), QStringLiteral("t"), src);
        v.show();
        const int before = v.sizeHint().height();
        ASSERT_GT(before, 0);
        int shrunk = 0;
        QObject::connect(&v, &cards::AttachmentView::contentChanged,
                         [&] { shrunk += v.sizeHint().height() < before; });
        v.activate();
        ASSERT_TRUE(qtWaitFor([&] { return !v.downloading() && v.local().has_value(); }));
        EXPECT_EQ(shrunk, 0);
        auto* row = v.findChild<QWidget*>(QStringLiteral("attachmentRow"));
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->isVisible());
    }

    Source host;  // on the host itself: a missing plain path does nothing
    host.client = false;
    cards::AttachmentView gone(QStringLiteral("/nowhere/x.pdf"), QStringLiteral("t"), host);
    gone.activate();
    EXPECT_EQ(host.fetches, 0);
    EXPECT_TRUE(host.snacks.isEmpty());

    Source down;
    down.client = false;
    down.guest = true;
    down.down = true;
    cards::AttachmentView offline(QStringLiteral("/host/x.pdf"), QStringLiteral("t"), down);
    offline.activate();
    EXPECT_EQ(down.fetches, 0);
    ASSERT_EQ(down.snacks.size(), 1);
    EXPECT_FALSE(offline.downloading());
}

// ---- the AI placement dialog

struct Config final : config::ConfigBackend {
    config::ConfigSnapshot snap;
    QStringList calls;
    QStringList probed;
    std::optional<QString> notice;
    QList<std::pair<QString, int>> snacks;
    config::ConfigSnapshot snapshot() const override { return snap; }
    QCoro::Task<bool> isInstalled(QString id) override {
        probed.append(id);
        co_return id == QLatin1String("claude");
    }
    QCoro::Task<> setEngine(QString id, QString cmd) override {
        calls.append(QStringLiteral("setEngine %1 %2").arg(id, cmd));
        co_return;
    }
    QCoro::Task<> setRemoteHost() override {
        calls.append(QStringLiteral("setRemoteHost"));
        co_return;
    }
    QCoro::Task<> setRemoteHostDevice(qint64 vid, QString name, QString address,
                                      bool borrowed) override {
        calls.append(QStringLiteral("setRemoteHostDevice %1 %2 %3 %4")
                         .arg(vid)
                         .arg(name, address)
                         .arg(borrowed));
        co_return;
    }
    std::optional<QString> takeMigrationNotice() override {
        return std::exchange(notice, std::nullopt);
    }
    QCoro::Task<bool> claimAccountAiHost() override { co_return false; }
    QCoro::Task<> setPublicHost(bool on) override {
        snap.publicHost = on;
        co_return;
    }
    QCoro::Task<> setPublicHostAllowExec(bool) override { co_return; }
    QCoro::Task<std::optional<QString>> publicHostRoot() override {
        ++rootLoads;
        co_return std::nullopt;
    }
    QCoro::Task<> savePublicHostRoot(QString path) override {
        calls.append(QStringLiteral("savePublicHostRoot ") + path);
        co_return;
    }
    // The folder dialog itself answers when realPicker; else nothing is picked.
    bool realPicker = false;
    int rootLoads = 0;
    QCoro::Task<std::optional<QString>> pickDirectory(QWidget* parent, QString confirm) override {
        if (!realPicker) co_return std::nullopt;
        auto ask = askForFolder(parent, {std::move(confirm)});
        co_return co_await std::move(ask);
    }
    void snack(const QString& t, int ms) override { snacks.append({t, ms}); }
};

TEST(ConfigDialogWidget, ProbesTabsAndApply) {
    En en;
    QWidget window;
    window.resize(700, 800);
    window.show();
    Config cfg;
    cfg.snap.myVid = 5;
    cfg.snap.devices = {{6, QString(), false, 0, {}, 10},
                        {9, QStringLiteral("shared"), true, 8, {}, 10}};
    {
        auto* d = new config::ChatConfigDialog(cfg, &window);
        d->open();
        ASSERT_TRUE(qtWaitFor([&] { return d->installed().size() == 4; }));
        // One after another, custom without a probe.
        EXPECT_EQ(cfg.probed, (QStringList{QStringLiteral("claude"), QStringLiteral("codex"),
                                           QStringLiteral("antigravity")}));
        EXPECT_EQ(d->engineItemText(QStringLiteral("codex")),
                  QStringLiteral("Codex CLI (not installed)"));
        EXPECT_EQ(d->engineItemText(QStringLiteral("custom")), QStringLiteral("Custom command"));
        d->setEngineId(QStringLiteral("custom"));
        auto* field = d->findChild<QLineEdit*>(QStringLiteral("customCommand"));
        ASSERT_TRUE(field);
        d->showCommandHelp();
        auto* help = window.findChild<QDialog*>(QStringLiteral("commandHelpDialog"));
        ASSERT_TRUE(help);
        button(help, QStringLiteral("helpExample"))->click();
        EXPECT_EQ(field->text(), QStringLiteral("codex exec --skip-git-repo-check -"));
        EXPECT_EQ(field->cursorPosition(), field->text().size());
        qtRun(d->apply());
        // "This device" always clears a remote host.
        EXPECT_EQ(
            cfg.calls,
            (QStringList{QStringLiteral("setEngine custom codex exec --skip-git-repo-check -"),
                         QStringLiteral("setRemoteHost")}));
        delete d;
    }
    cfg.calls.clear();
    cfg.notice = QStringLiteral("3 chats moved");
    {
        auto* d = new config::ChatConfigDialog(cfg, &window);
        d->setTab(config::HostTab::myDevices);
        EXPECT_FALSE(d->applyEnabled());
        d->pick(6);
        d->setTab(config::HostTab::publicHost);
        EXPECT_EQ(d->picked(), std::nullopt);
        d->setTab(config::HostTab::myDevices);
        d->pick(6);
        qtRun(d->apply());
        EXPECT_EQ(cfg.calls,
                  (QStringList{QStringLiteral("setRemoteHostDevice 6 device-6 100.64.0.6 0")}));
        ASSERT_EQ(cfg.snacks.size(), 1);
        EXPECT_EQ(cfg.snacks[0], (std::pair{QStringLiteral("3 chats moved"), 5000}));
        delete d;
    }
    // A vanished remote device: the pick is kept, Apply does nothing.
    cfg.calls.clear();
    cfg.snap.remoteHostVid = 77;
    auto* d = new config::ChatConfigDialog(cfg, &window);
    EXPECT_EQ(d->tab(), config::HostTab::myDevices);
    EXPECT_EQ(d->picked(), 77);
    qtRun(d->apply());
    EXPECT_TRUE(cfg.calls.isEmpty());
    delete d;
}

// The tabs keep the padding of 6 at their sides in compact density: measured on the drawn
// dialog, at its usual width (the label centred, far from the sides) and in a window so
// narrow that a label does not fit (the label cut with an ellipsis 6 before the side,
// the icon 6 after the other).
TEST(ConfigDialogWidget, TabsKeepTheirSidePaddingInCompactDensity) {
    En en;
    for (const int width : {700, 330}) {
        SCOPED_TRACE(width);
        QWidget window;
        window.resize(width, 640);
        Config cfg;
        cfg.snap.myVid = 5;
        auto* d = new config::ChatConfigDialog(cfg, &window);
        d->setTab(config::HostTab::myDevices);
        d->open();
        const QImage image =
            shot(&window, QStringLiteral("around-config-tabs-compact-%1").arg(width));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            auto* tab = d->findChild<QAbstractButton*>(QStringLiteral("tab%1").arg(i));
            ASSERT_TRUE(tab);
            EXPECT_EQ(tab->height(), 32);
            const QRect r(tab->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)),
                          tab->size());
            // Above the content and below the frame's line: the tab's own ground.
            const QColor ground = image.pixelColor(r.center().x(), r.top() + 3);
            int first = -1, last = -1;
            // Inside the frame's outline and the dividers (the tab's edge columns).
            for (int x = 1; x < r.width() - 1; ++x)
                for (int y = 8; y < r.height() - 8; ++y) {
                    const QColor c = image.pixelColor(r.left() + x, r.top() + y);
                    if (std::max({std::abs(c.red() - ground.red()),
                                  std::abs(c.green() - ground.green()),
                                  std::abs(c.blue() - ground.blue())}) > 40) {
                        if (first < 0) first = x;
                        last = x;
                        break;
                    }
                }
            ASSERT_GE(first, 0) << "nothing drawn in the tab";
            EXPECT_GE(first, 6);
            EXPECT_GE(r.width() - 1 - last, 6);
        }
        delete d;
    }
}

// ---- the room panel

panel::PanelSnapshot hostSnapshot(int members) {
    panel::PanelSnapshot s;
    panel::PanelRoom r;
    r.id = QStringLiteral("room");
    r.title = QStringLiteral("Alpha");
    for (int i = 0; i < members; ++i) {
        r.members.append(QStringLiteral("m%1@x").arg(i));
        r.displayNames.append(QStringLiteral("m%1").arg(i));
    }
    r.members[0] = QStringLiteral("me@x");
    r.bots = {{30, QStringLiteral("m1@x"), QStringLiteral("other"), QStringLiteral("borrow")}};
    s.room = r;
    s.myVid = 5;
    s.email = QStringLiteral("me@x");
    s.deviceName = QStringLiteral("studio");
    s.accountId = 42;
    s.mainAiVid = 5;
    return s;
}

TEST(RoomPanelWidget, StripCountsAndPills) {
    En en;
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.snap = hostSnapshot(6);
    panel::XiltalkSection section(backend, time, true);
    section.resize(900, 300);
    section.show();
    auto* avatars = section.findChild<panel::AvatarStack*>();
    ASSERT_TRUE(avatars);
    EXPECT_EQ(avatars->shown(), 4);
    EXPECT_EQ(avatars->width(), 62);
    EXPECT_EQ(section.findChild<VqLabel*>(QStringLiteral("counts"))->text(),
              QStringLiteral("People 6 · Bots 1"));
    EXPECT_FALSE(section.tickerRunning());

    backend.snap.room->guestRemoved = true;
    backend.snap.room->live = {
        {1, QStringLiteral("a@x"), {}, QStringLiteral("A"), false, kNow - 10},
        {2, QStringLiteral("b@x"), {}, QStringLiteral("B"), true, kNow - 3'600},
        {3, QStringLiteral("c@x"), {}, QStringLiteral("C"), false, kNow + 5}};
    emit backend.changed();
    EXPECT_EQ(section.findChild<VqLabel*>(QStringLiteral("counts"))->text(),
              QStringLiteral("People — · Bots —"));
    EXPECT_EQ(section.findChildren<QWidget*>(QStringLiteral("livePill")).size(), 2);
    EXPECT_EQ(section.findChild<VqLabel*>(QStringLiteral("moreLive"))->text(),
              QStringLiteral("+ 1"));
    EXPECT_TRUE(section.tickerRunning());
    const int before = section.rebuilds();
    time.advance(3'000);
    EXPECT_EQ(section.rebuilds(), before + 3);
    shot(&section, QStringLiteral("panel-live"));
    backend.snap.room.reset();
    emit backend.changed();
    EXPECT_FALSE(section.tickerRunning());
}

TEST(RoomPanelWidget, SheetAddsHostOnceAndSpacesPresence) {
    En en;
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.snap = hostSnapshot(2);
    backend.presenceAnswer = {};  // no answer: unknown
    QWidget window;
    window.resize(900, 700);
    auto* section = new panel::XiltalkSection(backend, time, true, &window);
    section->resize(900, 700);
    window.show();
    section->openManage();
    section->openManage();
    ASSERT_TRUE(
        qtWaitFor([&] { return backend.calls.contains(QStringLiteral("addRoomBot room 5")); }));
    EXPECT_EQ(backend.calls.count(QStringLiteral("addRoomBot room 5")), 1);
    EXPECT_EQ(backend.presenceFetches, 1);
    EXPECT_EQ(section->presenceCache().value(30), QStringLiteral("unknown"));
    time.advance(14'000);
    section->openManage();
    EXPECT_EQ(backend.presenceFetches, 1);
    time.advance(1'000);
    section->openManage();
    EXPECT_EQ(backend.presenceFetches, 2);
    // The main-AI device's row: a snack, no call.
    QStringList snacks;
    QObject::connect(section, &panel::XiltalkSection::snackShown,
                     [&](const QString& t) { snacks.append(t); });
    const qsizetype callsBefore = backend.calls.size();
    auto* lock = button(section->sheetContent(), QStringLiteral("mainAiLock"));
    ASSERT_TRUE(lock);
    lock->click();
    EXPECT_EQ(snacks,
              (QStringList{QStringLiteral("The main-AI device cannot be removed from the room.")}));
    EXPECT_EQ(backend.calls.size(), callsBefore);
    shot(&window, QStringLiteral("panel-sheet"));
}

// The host's own bot is added in the background when the sheet opens: a refusal is
// said in the app's log, once however often the sheet is opened within the window.
TEST(RoomPanelWidget, RefusedHostBotIsLoggedOnce) {
    En en;
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.snap = hostSnapshot(2);
    backend.failAddBot = QStringLiteral("the room is full");
    QWidget window;
    window.resize(900, 700);
    auto* section = new panel::XiltalkSection(backend, time, true, &window);
    section->resize(900, 700);
    window.show();
    const QString line =
        QStringLiteral("room panel: adding this device's AI to room room failed: the room is full");
    section->openManage();
    ASSERT_TRUE(qtWaitFor([&] { return !backend.logLines.isEmpty(); }));
    EXPECT_EQ(backend.logLines, QStringList{line});
    section->openManage();
    ASSERT_TRUE(
        qtWaitFor([&] { return backend.calls.count(QStringLiteral("addRoomBot room 5")) == 2; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(backend.logLines, QStringList{line});
}

// Escape, as a user presses it, goes to whatever holds the keys: the first closes the
// invite sheet, the second the participant sheet under it, the third nothing more.
TEST(RoomPanelWidget, EscapeClosesTheInviteSheetThenTheParticipantSheet) {
    En en;
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.snap = hostSnapshot(2);
    QWidget window;
    window.resize(900, 700);
    // The window's other keys, first in its focus chain, as a composer field is.
    auto* field = new QLineEdit(&window);
    auto* section = new panel::XiltalkSection(backend, time, true, &window);
    section->resize(900, 700);
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    const auto shown = [&](const char* name) {
        auto* w = window.findChild<QWidget*>(QString::fromLatin1(name));
        return w && w->isVisible();
    };
    const auto escape = [&] {
        QWidget* keys = window.focusWidget();
        if (!keys) return;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(keys, &press);
    };
    section->openManage();
    section->openInvites();
    ASSERT_TRUE(shown("inviteSheet"));
    ASSERT_TRUE(shown("participantSheet"));
    escape();
    EXPECT_FALSE(shown("inviteSheet"));
    EXPECT_TRUE(shown("participantSheet"));
    escape();
    EXPECT_FALSE(shown("participantSheet"));
    EXPECT_EQ(window.focusWidget(), field);  // back where the user was
}

// A button of the panel or of its sheet held down (a mouse press until its release, an
// accessibility tool's press for a moment before it clicks) while the room changes and
// the live ticker runs: the rebuild waits, so the click is not rebuilt away with the
// button, and catches up once it came up.
TEST(RoomPanelWidget, AHeldButtonsClickOutlastsARebuild) {
    const struct {
        const char* name;
        bool inSheet;
        const char* opens;
    } cases[] = {{"manage", false, "participantSheet"}, {"invitePeople", true, "inviteSheet"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        En en;
        app::ManualAppTime time(kNowMs);
        panel::MemoryPanelBackend backend;
        backend.snap = hostSnapshot(2);
        backend.snap.room->live = {
            {1, QStringLiteral("m1@x"), {}, QStringLiteral("A"), false, kNow - 10}};
        QWidget window;
        window.resize(900, 700);
        auto* section = new panel::XiltalkSection(backend, time, true, &window);
        section->resize(900, 700);
        window.show();
        if (c.inSheet) section->openManage();
        QWidget* root = c.inSheet ? section->sheetContent() : section;
        QPointer<QAbstractButton> held = button(root, QString::fromLatin1(c.name));
        ASSERT_TRUE(held);
        held->animateClick();
        ASSERT_TRUE(held->isDown());
        backend.snap.room->members.append(QStringLiteral("new@x"));
        backend.snap.room->displayNames.append(QStringLiteral("new"));
        emit backend.changed();
        time.advance(1'000);
        EXPECT_TRUE(qtWaitFor([&] {
            auto* w = window.findChild<QWidget*>(QString::fromLatin1(c.opens));
            return w && w->isVisible();
        }));
        EXPECT_TRUE(qtWaitFor([&] {
            auto* counts = section->findChild<VqLabel*>(QStringLiteral("counts"));
            return !held && counts && counts->text().startsWith(QStringLiteral("People 3 · "));
        }));
    }
}

TEST(RoomPanelWidget, FolderWithoutFilesSetsWithoutAsking) {
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.snap = hostSnapshot(1);
    backend.pickedDir = QStringLiteral("/tmp/x");
    backend.preparedFolder = QStringLiteral("/tmp/x/Alpha");
    panel::XiltalkSection section(backend, time, true);
    qtRun(section.pickFolder());
    EXPECT_TRUE(backend.calls.contains(QStringLiteral("setRoomFolder /tmp/x/Alpha set")));
    EXPECT_FALSE(section.window()->findChild<QDialog*>(QStringLiteral("moveFolderDialog")));
}

// The answer given in either confirmation reaches the step after it (the wait once lost it
// when the dialog deleted itself on close).
TEST(RoomPanelWidget, ConfirmationsCarryTheirAnswer) {
    const struct {
        const char* dialog;
        int answer;
        const char* call;  // empty: none
    } cases[] = {
        {"removeMemberDialog", QDialog::Accepted, "removeRoomMember room m1@x"},
        {"removeMemberDialog", QDialog::Rejected, ""},
        {"moveFolderDialog", 1, "setRoomFolder /tmp/x/Alpha move"},
        {"moveFolderDialog", 2, "setRoomFolder /tmp/x/Alpha set"},
        {"moveFolderDialog", QDialog::Rejected, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dialog) + " " + std::to_string(c.answer));
        app::ManualAppTime time(kNowMs);
        panel::MemoryPanelBackend backend;
        backend.snap = hostSnapshot(3);
        backend.pickedDir = QStringLiteral("/tmp/x");
        backend.preparedFolder = QStringLiteral("/tmp/x/Alpha");
        backend.migration = 3;
        QWidget window;
        auto* section = new panel::XiltalkSection(backend, time, true, &window);
        window.show();
        const bool removing = QByteArray(c.dialog) == "removeMemberDialog";
        auto task =
            removing ? section->removeMember(QStringLiteral("m1@x")) : section->pickFolder();
        QDialog* dialog = nullptr;
        ASSERT_TRUE(qtWaitFor(
            [&] { return (dialog = window.findChild<QDialog*>(QString::fromLatin1(c.dialog))); }));
        dialog->done(c.answer);
        ASSERT_TRUE(qtWaitFor([&] { return task.isReady(); }));
        const QStringList expected =
            *c.call ? QStringList{QString::fromLatin1(c.call)} : QStringList{};
        QStringList made;
        for (const QString& call : backend.calls)
            if (call.startsWith("removeRoomMember") || call.startsWith("setRoomFolder"))
                made.append(call);
        EXPECT_EQ(made, expected);
        EXPECT_TRUE(qtWaitFor([&] { return !window.findChild<QDialog*>(); }))
            << "the answered dialog is deleted";
    }
}

// The folder pickers of the room panel and of the AI host dialog are opened over their
// screen, not run in a loop of their own: the screen waits on the app's loop. A folder
// picked is used; a screen that goes while its picker is open takes the picker with it,
// and nothing of the screen runs after (no room folder prepared, no root saved).
TEST(FolderPickers, UseThePickAndGoWithTheirScreen) {
    QTemporaryDir under;
    ASSERT_TRUE(under.isValid());
    // Opens the picker and gives back the task; the calls it led to are read afterwards.
    struct Screen {
        const char* name;
        std::function<QCoro::Task<>(QWidget* window, QPointer<QWidget>& screen)> open;
        std::function<QStringList()> calls;
    };
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend panelBackend;
    Config cfg;
    cfg.realPicker = true;
    const Screen screens[] = {
        {"room panel",
         [&](QWidget* window, QPointer<QWidget>& screen) {
             panelBackend.calls.clear();
             panelBackend.snap = hostSnapshot(1);
             panelBackend.realPicker = true;
             panelBackend.preparedFolder = under.filePath(QStringLiteral("Alpha"));
             auto* section = new panel::XiltalkSection(panelBackend, time, true, window);
             screen = section;
             return section->pickFolder();
         },
         [&] {
             QStringList made;
             for (const QString& c : panelBackend.calls)
                 if (c.startsWith(u"prepare") || c.startsWith(u"setRoomFolder")) made.append(c);
             return made;
         }},
        {"AI host dialog",
         [&](QWidget* window, QPointer<QWidget>& screen) {
             cfg.calls.clear();
             auto* dialog = new config::ChatConfigDialog(cfg, window);
             dialog->open();
             screen = dialog;
             return dialog->changeRoot();
         },
         [&] { return cfg.calls; }},
    };
    for (const Screen& sc : screens) {
        for (const bool screenGoes : {false, true}) {
            SCOPED_TRACE(std::string(sc.name) + (screenGoes ? ", gone" : ", picked"));
            QWidget window;
            window.resize(900, 640);
            window.show();
            QPointer<QWidget> screen;
            QCoro::Task<> task = sc.open(&window, screen);
            QPointer<QFileDialog> picker;
            ASSERT_TRUE(qtWaitFor([&] {
                picker = window.findChild<QFileDialog*>(QStringLiteral("FolderPicker"));
                return picker && picker->isVisible();
            }));
            EXPECT_FALSE(task.isReady()) << "the screen waits on the app's loop";
            const int loadsBefore = cfg.rootLoads;
            if (screenGoes) {
                delete screen.data();
            } else {
                picker->setDirectory(under.path());
                static_cast<QDialog*>(picker.data())->accept();
            }
            ASSERT_TRUE(qtWaitFor([&] { return task.isReady(); }));
            EXPECT_TRUE(qtWaitFor([&] { return !picker; })) << "the picker is deleted";
            QStringList expected;
            if (!screenGoes && QByteArray(sc.name) == "room panel")
                expected = {QStringLiteral("prepare ") + under.path(),
                            QStringLiteral("setRoomFolder ") + under.filePath("Alpha") +
                                QStringLiteral(" set")};
            if (!screenGoes && QByteArray(sc.name) == "AI host dialog") {
                expected = {QStringLiteral("savePublicHostRoot ") + under.path()};
                EXPECT_TRUE(qtWaitFor([&] { return cfg.rootLoads == loadsBefore + 1; }))
                    << "the folder shown again";
            }
            EXPECT_EQ(sc.calls(), expected);
            delete screen.data();
        }
    }
}

// ---- the invite sheet

TEST(InviteSheetWidget, OneCreateCopyAndRevoke) {
    En en;
    app::ManualAppTime time(kNowMs);
    panel::MemoryPanelBackend backend;
    backend.holdCreate = true;
    backend.toIssue = {{QStringLiteral("12345678"), kNow + 600, false, QString()}};
    QStringList snacks;
    panel::InviteSheet sheet(backend, time, QStringLiteral("room"),
                             [&](const QString& t) { snacks.append(t); });
    sheet.show();
    sheet.create();
    sheet.create();  // a double click
    EXPECT_TRUE(sheet.busy());
    backend.release();
    ASSERT_TRUE(qtWaitFor([&] { return !sheet.busy() && sheet.invites().size() == 1; }));
    EXPECT_EQ(backend.creates, 1);
    ASSERT_TRUE(sheet.created().has_value());
    EXPECT_TRUE(sheet.findChild<QWidget*>(QStringLiteral("localWarning")));
    sheet.copyRow(sheet.invites().first());  // no link: the code
    EXPECT_EQ(backend.copied, (QStringList{QStringLiteral("12345678")}));
    EXPECT_EQ(snacks, (QStringList{QStringLiteral("Code copied")}));
    qtRun(sheet.revoke(sheet.invites().first()));
    EXPECT_FALSE(sheet.created().has_value());
    EXPECT_TRUE(sheet.invites().isEmpty());

    backend.holdCreate = false;
    backend.toIssue = {
        {QStringLiteral("87654321"), kNow + 600, true, QStringLiteral("https://l/8")}};
    qtRun(sheet.create());
    EXPECT_FALSE(sheet.findChild<QWidget*>(QStringLiteral("localWarning")));
    backend.failCreate = QStringLiteral("boom");
    qtRun(sheet.create());
    EXPECT_EQ(snacks.last(), QStringLiteral("Failed to create invite: boom"));
    EXPECT_FALSE(sheet.busy());
}

}  // namespace
}  // namespace vq::chat
