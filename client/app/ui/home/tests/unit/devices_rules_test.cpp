// The devices, connect and settings views' rules as tables: connection states, tiles,
// VPN rows, the seen-shares file, tunnel-error texts, the landing's look and wait, and
// the settings' small decisions.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "i18n/tr.h"
#include "ui/home/connect_rules.h"
#include "ui/home/devices_rules.h"
#include "ui/home/devices_texts.h"
#include "ui/home/settings_rules.h"
#include "ui/live_marks_math.h"
#include "ui/vq_theme.h"
#include "util/app_time.h"

using namespace vq;
using namespace vq::home;

namespace {

NetDevice dev(qint64 vid, std::optional<qint64> seen = 5) {
    NetDevice d;
    d.vid = vid;
    d.name = QStringLiteral("dev-%1").arg(vid);
    d.ipv4 = QStringLiteral("100.64.0.%1").arg(vid);
    d.lastSeenSecs = seen;
    return d;
}

NetDevice sharedDev(qint64 vid, qint64 caps = kCapFolders, bool viaRoom = false) {
    NetDevice d = dev(vid);
    d.sharedFromAccount = 900;
    d.sharedFromEmail = QStringLiteral("lee@x.test");
    d.sharedCaps = caps;
    d.reachViaRoom = viaRoom;
    return d;
}

class Rules : public ::testing::Test {
  protected:
    void SetUp() override {
        setCurrentLang(AppLang::en);
        applyVqTheme(VqPalette::light());
    }
    void TearDown() override { setCurrentLang(AppLang::en); }
};

// ---- a device

TEST_F(Rules, ConnectedWithin45Seconds) {
    const struct {
        std::optional<qint64> seen;
        ConnState want;
    } cases[] = {{0, ConnState::connected},
                 {45, ConnState::connected},
                 {46, ConnState::offline},
                 {std::nullopt, ConnState::offline}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen.value_or(-1));
        EXPECT_EQ(connState(dev(1, c.seen)), c.want);
    }
    EXPECT_EQ(connLabel(ConnState::connected), "Connected");
    EXPECT_EQ(connLabel(ConnState::offline), "Offline");
    EXPECT_EQ(connColor(ConnState::connected), QColor::fromRgba(marks::kLiveOrange));
    EXPECT_EQ(connColor(ConnState::offline), VqColors::textMuted());
}

TEST_F(Rules, LabelIsTheNameOrTheVidInHex) {
    NetDevice d = dev(0x4A01F0);
    EXPECT_EQ(deviceLabel(d), d.name);
    d.name.clear();
    EXPECT_EQ(deviceLabel(d), "Device 4a01f0");
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(deviceLabel(d), "기기 4a01f0");
}

TEST_F(Rules, BracketedAndTheRdpText) {
    const struct {
        const char* address;
        const char* bracketed;
        const char* url;
    } cases[] = {
        {"fd2f:9c0a:71e4::4a:107", "[fd2f:9c0a:71e4::4a:107]",
         "rdp://full%20address=s:%5Bfd2f%3A9c0a%3A71e4%3A%3A4a%3A107%5D"},
        {"[fd2f::1]", "[fd2f::1]", "rdp://full%20address=s:%5Bfd2f%3A%3A1%5D"},
        {"100.64.0.7", "[100.64.0.7]", "rdp://full%20address=s:%5B100.64.0.7%5D"},
        // encodeURIComponent keeps these as they are.
        {"a-b_c.d!e~f*g'h(i)j", "[a-b_c.d!e~f*g'h(i)j]",
         "rdp://full%20address=s:%5Ba-b_c.d!e~f*g'h(i)j%5D"},
        {"x y/é", "[x y/é]", "rdp://full%20address=s:%5Bx%20y%2F%C3%A9%5D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(bracketed(QString::fromUtf8(c.address)), QString::fromUtf8(c.bracketed));
        EXPECT_EQ(remoteDesktopUrlText(QString::fromUtf8(c.address)), QString::fromUtf8(c.url));
    }
}

// ---- the view's figures

TEST_F(Rules, ModelSplitsOwnSharedAndRoomDevices) {
    DevicesSnapshot s;
    s.registration = RegPhase::registered;
    s.tunnel = TunnelPhase::active;
    s.vid = 7;
    s.overlayIpv4 = "100.64.0.7";
    NetDevice self = dev(7);  // the list may carry this device itself
    NetDevice exit = dev(8, 30);
    exit.canBeExitNode = true;
    s.devices = {self, exit, dev(9, 46), sharedDev(20), sharedDev(21, kCapRemote, true)};
    const DevicesModel m = devicesModel(s);
    ASSERT_EQ(m.own.size(), 2);
    EXPECT_EQ(m.own[0].vid, 8);
    EXPECT_EQ(m.connectedCount, 1);
    ASSERT_EQ(m.shared.size(), 1);
    EXPECT_EQ(m.shared[0].vid, 20);
    ASSERT_EQ(m.exitCandidates.size(), 1);
    EXPECT_EQ(m.ownAddress, "100.64.0.7");
    EXPECT_EQ(m.ownIpv6, "fd2f:9c0a:71e4::7");
    // Without a listed IPv4 the adapter's address stands in; without a vid, no IPv6.
    s.overlayIpv4.clear();
    s.tunnelAddress = "100.64.0.70";
    s.vid.reset();
    EXPECT_EQ(devicesModel(s).ownAddress, "100.64.0.70");
    EXPECT_EQ(devicesModel(s).ownIpv6, "");
}

TEST_F(Rules, TilesOverTheStates) {
    using Tone = TileSpec::Tone;
    const struct {
        const char* name;
        RegPhase reg;
        TunnelPhase tunnel;
        bool exit, gate;
        const char *connection, *connectionSub;
        Tone connectionTone;
        double connectionBar;
        const char *vpn, *vpnSub;
        Tone vpnTone;
        double vpnBar;
    } cases[] = {
        {"unregistered", RegPhase::idle, TunnelPhase::notStarted, false, false, "Not registered",
         "· direct", Tone::muted, 0, "Off", "· direct", Tone::muted, 0},
        {"registered", RegPhase::registered, TunnelPhase::error, false, false, "Not connected",
         "· direct", Tone::muted, 0, "Off", "· direct", Tone::muted, 0},
        {"active via exit", RegPhase::registered, TunnelPhase::active, true, false, "Connected",
         "· via VPN", Tone::success, 1, "On", "", Tone::live, 1},
        {"gate", RegPhase::registered, TunnelPhase::active, false, true, "Connected", "· direct",
         Tone::success, 1, "VPN Gate", "", Tone::live, 1},
        {"exit and gate", RegPhase::registered, TunnelPhase::active, true, true, "Connected",
         "· via VPN", Tone::success, 1, "On", "", Tone::live, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicesSnapshot s;
        s.registration = c.reg;
        s.tunnel = c.tunnel;
        if (c.exit) s.vpnExitVid = 8;
        s.shareAsExitNode = c.gate;
        s.vid = 7;
        s.devices = {dev(8, 3), dev(9, 60), dev(10, 1)};
        const QList<TileSpec> t = summaryTiles(devicesModel(s));
        ASSERT_EQ(t.size(), 4);
        EXPECT_EQ(t[0].value, c.connection);
        EXPECT_EQ(t[0].sub, c.connectionSub);
        EXPECT_EQ(t[0].valueTone, c.connectionTone);
        EXPECT_EQ(t[0].bar, c.connectionBar);
        EXPECT_EQ(t[1].value, "fd2f:9c0a:71e4::7");
        EXPECT_TRUE(t[1].copyButton);
        EXPECT_EQ(t[2].value, "2");
        EXPECT_EQ(t[2].sub, "/ 3 connected");
        EXPECT_DOUBLE_EQ(t[2].bar, 2.0 / 3.0);
        EXPECT_EQ(t[3].value, c.vpn);
        EXPECT_EQ(t[3].sub, c.vpnSub);
        EXPECT_EQ(t[3].valueTone, c.vpnTone);
        EXPECT_EQ(t[3].bar, c.vpnBar);
    }
}

TEST_F(Rules, NoOwnDevicesShowZeroAndAnEmptyBar) {
    DevicesSnapshot s;
    s.devices = {sharedDev(20)};
    const QList<TileSpec> t = summaryTiles(devicesModel(s));
    EXPECT_EQ(t[1].value, "—");
    EXPECT_FALSE(t[1].copyButton);
    EXPECT_EQ(t[2].value, "0");
    EXPECT_EQ(t[2].sub, "/ 0 connected");
    EXPECT_EQ(t[2].bar, 0);
}

TEST_F(Rules, VpnRowsFollowThePendingChange) {
    DevicesSnapshot s;
    NetDevice a = dev(8), b = dev(9);
    a.canBeExitNode = b.canBeExitNode = true;
    b.name.clear();
    s.devices = {a, b};
    s.vpnExitVid = 8;
    const DevicesModel m = devicesModel(s);
    const struct {
        std::optional<qint64> pending;
        const char* second;
        const char* third;
        bool offBusy, secondBusy, thirdBusy;
    } cases[] = {{std::nullopt, "Exit via dev-8", "Exit via Device 9", false, false, false},
                 {-1, "Exit via dev-8", "Exit via Device 9", true, false, false},
                 {9, "Exit via dev-8", "Connecting via Device 9…", false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pending.value_or(0));
        const QList<VpnRow> rows = vpnRows(m, s, c.pending);
        ASSERT_EQ(rows.size(), 3);
        EXPECT_EQ(rows[0].label, "Off (direct)");
        EXPECT_FALSE(rows[0].selected);
        EXPECT_FALSE(rows[0].exitVid);
        EXPECT_EQ(rows[0].busy, c.offBusy);
        EXPECT_EQ(rows[1].label, c.second);
        EXPECT_TRUE(rows[1].selected);
        EXPECT_EQ(rows[1].busy, c.secondBusy);
        EXPECT_EQ(rows[2].label, QString::fromUtf8(c.third));
        EXPECT_EQ(rows[2].busy, c.thirdBusy);
        EXPECT_EQ(rows[2].exitVid, 9);
    }
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(vpnRows(m, s, 8)[1].label, "dev-8(으)로 연결 중…");
}

TEST_F(Rules, SharedChipsAndNotices) {
    const struct {
        qint64 caps;
        const char* email;
        const char* chip;
        const char* en;
        const char* ko;
    } cases[] = {
        {kCapFolders, "lee@x.test", "Shared", "lee@x.test shared dev-20 with you",
         "lee@x.test 님이 dev-20을(를) 공유했습니다"},
        {kCapRemote | kCapFolders, "lee@x.test", "Remote access",
         "lee@x.test shared remote access to dev-20",
         "lee@x.test 님이 dev-20의 원격 접속을 공유했습니다"},
        {kCapProjectAi | kCapRemote, "", "Project/AI", "Someone shared remote access to dev-20",
         "상대 님이 dev-20의 원격 접속을 공유했습니다"},
    };
    for (const auto& c : cases) {
        NetDevice d = sharedDev(20, c.caps);
        d.sharedFromEmail = QString::fromUtf8(c.email);
        setCurrentLang(AppLang::en);
        EXPECT_EQ(sharedChip(c.caps), c.chip);
        EXPECT_EQ(newShareText(d), QString::fromUtf8(c.en));
        setCurrentLang(AppLang::ko);
        EXPECT_EQ(newShareText(d), QString::fromUtf8(c.ko));
    }
}

// ---- the seen-shares file

TEST_F(Rules, SeenSharesFileFormat) {
    EXPECT_EQ(seenSharedBytes({14, 11, 13, 12}), "11\n12\n13\n14");
    EXPECT_EQ(seenSharedBytes({}), "");
    EXPECT_EQ(parseSeenShared("11\n 12 \r\nx7\n\n-\n13\n99999999999999999999\n14"),
              (QSet<qint64>{11, 12, 13, 14}));
    QTemporaryDir dir;
    const QString path = dir.filePath("vq_seen_shares.txt");
    EXPECT_FALSE(loadSeenSharedVids(path));
    ASSERT_TRUE(saveSeenSharedVids(path, {12, 11}));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "11\n12");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadSeenSharedVids(path), (QSet<qint64>{11, 12}));
    // A file that cannot be read counts as an empty set: everything is announced again.
    ASSERT_TRUE(QDir(dir.path()).mkdir("vq_seen_dir"));
    EXPECT_EQ(loadSeenSharedVids(dir.filePath("vq_seen_dir")), QSet<qint64>());
}

TEST_F(Rules, ExistingSharesAreSeededOnceTheListCame) {
    QTemporaryDir dir;
    const QString path = dir.filePath("vq_seen_shares.txt");
    SeenShares seen(path);
    DevicesSnapshot s;
    // Before the first fetch the list is empty: nothing is seeded, nothing announced.
    EXPECT_FALSE(seen.update(s));
    EXPECT_FALSE(seen.seen());
    EXPECT_FALSE(QFile::exists(path));
    s.devices = {sharedDev(11), sharedDev(12), sharedDev(13), sharedDev(30, kCapRemote, true),
                 dev(5)};
    EXPECT_FALSE(seen.update(s));  // still not fetched
    s.devicesLoaded = true;
    EXPECT_TRUE(seen.update(s));
    EXPECT_EQ(*seen.seen(), (QSet<qint64>{11, 12, 13}));
    EXPECT_TRUE(newShared(devicesModel(s).shared, seen.seen()).isEmpty());
    // A fourth device shared later is new until dismissed.
    s.devices.append(sharedDev(14));
    EXPECT_FALSE(seen.update(s));
    const QList<NetDevice> fresh = newShared(devicesModel(s).shared, seen.seen());
    ASSERT_EQ(fresh.size(), 1);
    EXPECT_EQ(fresh[0].vid, 14);
    seen.dismiss(fresh);
    EXPECT_TRUE(newShared(devicesModel(s).shared, seen.seen()).isEmpty());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "11\n12\n13\n14");
    // A later start reads the file and seeds nothing.
    SeenShares again(path);
    DevicesSnapshot empty;
    EXPECT_TRUE(again.update(empty));
    EXPECT_EQ(*again.seen(), (QSet<qint64>{11, 12, 13, 14}));
}

// ---- tunnel errors

TEST_F(Rules, TunnelErrorTexts) {
    const struct {
        std::optional<QString> error;
        std::optional<int> code;
        bool adapter;
        const char* title;
        const char* hint;
    } cases[] = {
        {QStringLiteral("Failed to create adapter (os error 1260)"), 1260, true,
         "Network adapter creation failed (1260)",
         "A security program or policy blocked the driver installation. Allow corvane in your "
         "security software, then try again."},
        {QStringLiteral("wintun adapter error: access denied (os error 5)"), 5, true,
         "Network adapter creation failed (5)",
         "Administrator rights are required. Check that the corvane service is installed."},
        {QStringLiteral("Failed to create adapter (os error 183)"), 183, true,
         "Network adapter creation failed (183)",
         "A previous network adapter is still present. Remove the corvane adapter in Device "
         "Manager, then try again."},
        {QStringLiteral("Failed to create adapter"), std::nullopt, true,
         "Network adapter creation failed",
         "Could not create the virtual network adapter. Allow corvane in your security software, "
         "then try again."},
        {QStringLiteral("handshake refused by peer"), std::nullopt, false, "Connection failed",
         "handshake refused by peer"},
        // Our daemon without the right to make a TUN device.
        {QStringLiteral("utun create failed: linux_tun: TUNSETIFF: Operation not permitted (os "
                        "error 1) (helper must run as root)"),
         1, false, "Connection failed (1)",
         "utun create failed: linux_tun: TUNSETIFF: Operation not permitted (os error 1) (helper "
         "must run as root)"},
        {QStringLiteral("helper daemon not reachable"), std::nullopt, false, "Connection failed",
         "helper daemon not reachable"},
        {QStringLiteral("os error 12 then os error 34"), 12, false, "Connection failed (12)",
         "os error 12 then os error 34"},
        {std::nullopt, std::nullopt, false, "Connection failed", "The cause is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or("(none)").toStdString());
        EXPECT_EQ(vqTunnelOsErrorCode(c.error), c.code);
        EXPECT_EQ(vqIsAdapterCreateFailure(c.error), c.adapter);
        EXPECT_EQ(vqTunnelErrorTitle(c.error), c.title);
        EXPECT_EQ(vqTunnelErrorHint(c.error), c.hint);
    }
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(vqTunnelErrorTitle(QStringLiteral("Failed to create adapter (os error 1260)")),
              "네트워크 어댑터 생성 실패 (1260)");
    EXPECT_EQ(vqTunnelErrorHint(std::nullopt), "원인을 알 수 없습니다");
}

// ---- the landing

TEST_F(Rules, LandingLookByState) {
    using Mark = LandingLook::Mark;
    using Tone = LandingLook::Tone;
    const struct {
        const char* name;
        TunnelPhase tunnel;
        bool busy, disconnecting;
        std::optional<QString> error;
        Mark mark;
        const char* title;
        Tone tone;
        const char* device;
        const char* hint;
    } cases[] = {
        {"idle",
         TunnelPhase::notStarted,
         false,
         false,
         {},
         Mark::idle,
         "Disconnected",
         Tone::ink,
         "studio",
         "Tap the logo to connect"},
        {"tapped",
         TunnelPhase::notStarted,
         true,
         false,
         {},
         Mark::pending,
         "Connecting…",
         Tone::accent,
         "studio",
         "Tap the logo to connect"},
        {"starting",
         TunnelPhase::starting,
         false,
         false,
         {},
         Mark::pending,
         "Connecting…",
         Tone::accent,
         "studio",
         "Tap the logo to connect"},
        {"active",
         TunnelPhase::active,
         false,
         false,
         {},
         Mark::active,
         "Connected",
         Tone::accent,
         "studio  ·  100.64.0.7",
         "Tap the logo to disconnect"},
        {"disconnecting",
         TunnelPhase::active,
         true,
         true,
         {},
         Mark::pending,
         "Disconnecting…",
         Tone::accent,
         "studio  ·  100.64.0.7",
         "Tap the logo to disconnect"},
        {"error", TunnelPhase::error, false, false, QStringLiteral("refused (os error 13)"),
         Mark::idle, "Connection failed (13)", Tone::danger, "studio", "refused (os error 13)"},
        {"daemon down", TunnelPhase::serviceNotRunning, false, false,
         QStringLiteral("helper daemon not reachable"), Mark::idle, "Connection failed",
         Tone::danger, "studio", "helper daemon not reachable"},
        // While a tap runs, an old error does not show.
        {"retrying", TunnelPhase::error, true, false, QStringLiteral("old"), Mark::pending,
         "Connecting…", Tone::accent, "studio", "Tap the logo to connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionView v;
        v.tunnel = c.tunnel;
        v.active = c.tunnel == TunnelPhase::active;
        v.tunnelError = c.error;
        v.address = "100.64.0.7";
        v.deviceName = "studio";
        const LandingLook look = landingLook(v, c.busy, c.disconnecting);
        EXPECT_EQ(look.mark, c.mark);
        EXPECT_EQ(look.title, QString::fromUtf8(c.title));
        EXPECT_EQ(look.titleTone, c.tone);
        EXPECT_EQ(look.deviceLine, QString::fromUtf8(c.device));
        EXPECT_EQ(look.hint, c.hint);
    }
}

TEST_F(Rules, TapActionByState) {
    ConnectionView v;
    EXPECT_EQ(tapAction(v), TapAction::registerDevice);
    v.knowsVid = true;
    EXPECT_EQ(tapAction(v), TapAction::connect);
    v.knowsVid = false;
    v.registered = true;
    EXPECT_EQ(tapAction(v), TapAction::connect);
    v.active = true;
    EXPECT_EQ(tapAction(v), TapAction::disconnect);
}

TEST_F(Rules, WaitLabel) {
    const struct {
        qint64 ms;
        const char* en;
        const char* ko;
    } cases[] = {{0, "0.0s", "0.0초"},       {940, "0.9s", "0.9초"},  {9'940, "9.9s", "9.9초"},
                 {9'999, "10.0s", "10.0초"}, {10'000, "10s", "10초"}, {12'345, "12s", "12초"},
                 {61'999, "61s", "61초"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        setCurrentLang(AppLang::en);
        EXPECT_EQ(waitLabel(c.ms), c.en);
        setCurrentLang(AppLang::ko);
        EXPECT_EQ(waitLabel(c.ms), QString::fromUtf8(c.ko));
    }
}

TEST_F(Rules, WaitTicksWhileWaitingAndStaysFiveSecondsAfterAConnect) {
    app::ManualAppTime time;
    QObject context;
    int repaints = 0;
    ConnectWait wait(time, &context, [&] { ++repaints; });
    EXPECT_FALSE(wait.shown());
    wait.sync(true, false);
    EXPECT_TRUE(wait.shown());
    EXPECT_TRUE(wait.ticking());
    time.advance(1'240);
    EXPECT_EQ(repaints, 12);
    EXPECT_EQ(wait.label(), "1.2s");
    wait.sync(true, false);  // still waiting: the start stays
    time.advance(1'000);
    EXPECT_EQ(wait.elapsedMs(), 2'240);
    wait.sync(false, true);  // connected
    EXPECT_FALSE(wait.ticking());
    time.advance(3'000);
    EXPECT_TRUE(wait.shown());
    EXPECT_EQ(wait.label(), "2.2s");  // the last wait, frozen
    time.advance(1'999);
    EXPECT_TRUE(wait.shown());
    time.advance(1);
    EXPECT_FALSE(wait.shown());
    // A wait that ends without a connection hides at once.
    wait.sync(true, false);
    time.advance(500);
    wait.sync(false, false);
    EXPECT_FALSE(wait.shown());
    EXPECT_EQ(time.pendingTimers(), 0);
}

// ---- settings

TEST_F(Rules, SettingsDecisions) {
    EXPECT_TRUE(twoColumns(900));
    EXPECT_FALSE(twoColumns(899));
    DevicesSnapshot s;
    EXPECT_TRUE(projectsCardShown(s));
    s.isClient = true;
    EXPECT_FALSE(projectsCardShown(s));
    const struct {
        const char* email;
        const char* initial;
    } initials[] = {{"", "?"},
                    {"kim@x.test", "K"},
                    {"éva@x.test", "É"},
                    {"김@x.test", "김"},
                    // One grapheme: e and a combining acute accent.
                    {"e\xCC\x81va@x.test", "E\xCC\x81"},
                    {"👩‍💻dev@x.test", "👩‍💻"}};
    for (const auto& c : initials) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(accountInitial(QString::fromUtf8(c.email)), QString::fromUtf8(c.initial));
    }
    // "Linux" where the app on a Mac says "macOS".
    EXPECT_EQ(buildInfoText(), "Linux · corvane 1.0 · build 20261002d");
    EXPECT_EQ(versionLine(), "corvane 1.0 · Linux");
    EXPECT_EQ(settingsFooter(), "© Corvane · build 20261002d");
    EXPECT_EQ(guidesToast(0), "All guide chats already exist");
    EXPECT_EQ(guidesToast(3), "Created 3 guide chat(s)");
    EXPECT_EQ(localeLabel("zh_Hant"), "中文(繁體)");
    EXPECT_EQ(localeLabel("fr"), "fr");
    setCurrentLang(AppLang::ko);
    EXPECT_EQ(buildInfoText(), "Linux · corvane 1.0 · 빌드 20261002d");
    EXPECT_EQ(settingsFooter(), "© Corvane · 빌드 20261002d");
    EXPECT_EQ(guidesToast(0), "안내 대화가 이미 모두 있습니다");
    // In Chinese the build is named the build: the version line says 版本.
    setCurrentLang(AppLang::zhHans);
    EXPECT_EQ(buildInfoText(), "Linux · corvane 1.0 · 构建 20261002d");
    EXPECT_EQ(settingsFooter(), "© Corvane · 构建 20261002d");
    EXPECT_EQ(vq::tr(devices_texts::kAppBuild), "构建编号");
    EXPECT_EQ(vq::tr(devices_texts::kVersion), "版本号");
    setCurrentLang(AppLang::zhHant);
    EXPECT_EQ(settingsFooter(), "© Corvane · 建置 20261002d");
    EXPECT_EQ(vq::tr(devices_texts::kAppBuild), "建置編號");
    EXPECT_EQ(vq::tr(devices_texts::kVersion), "版本號");
    setCurrentLang(AppLang::ja);
    EXPECT_EQ(buildInfoText(), "Linux · corvane 1.0 · ビルド 20261002d");
    EXPECT_EQ(settingsFooter(), "© Corvane · ビルド 20261002d");
    setCurrentLang(AppLang::en);
}

}  // namespace
