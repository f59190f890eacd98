// The application state against the real coord_dev_server and libmesh_core.so and a
// daemon that answers by command, all in this test's private network namespace. Ticks
// run through syncPeersNow; the 10 s timer is set far out of the way and every wait
// (helper polls, install probes) goes through an injected sleeper that returns at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <qcoro/qcorosignal.h>

#include "coord_fixture.h"
#include "core/app_state.h"
#include "core/method_channel.h"
#include "core/peer_record_check.h"
#include "fake_daemon.h"
#include "i18n/tr.h"
#include "qt_gate.h"
#include "root/app_services.h"
#include "share/folder_acl_store.h"
#include "util/overlay_address.h"

namespace {

namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;
using Json = nlohmann::ordered_json;
using vq::app::MacosAppState;
using vq::app::RegistrationState;
using vq::app::TunnelState;
using vq::test::AppDirFixture;
using vq::test::CommandDaemon;
using vq::test::qtRun;
using vq::test::qtRunProcess;
using vq::test::qtWaitFor;
using vq::test::readFileBytes;
using namespace std::chrono_literals;

const std::string kKeyB(64, 'b'), kKeyC(64, 'c');

// Records installations; each one runs `effect` (start or swap the daemon), and it can
// be held until released.
class FakeInstaller : public vq::app::HelperInstaller {
  public:
    QCoro::Task<bool> install() override {
        ++calls;
        while (hold) co_await gate.next();
        if (effect) effect();
        co_return result;
    }
    void release() {
        hold = false;
        gate.open();
    }
    int calls = 0;
    bool result = true;
    bool hold = false;
    std::function<void()> effect;
    vq::test::Gate gate;
};

class AppState : public AppDirFixture {
  protected:
    void SetUp() override {
        AppDirFixture::SetUp();
        vq::setCurrentLang(vq::AppLang::en);
        daemon = std::make_unique<CommandDaemon>();
        installer = std::make_shared<FakeInstaller>();
    }
    void TearDown() override {
        if (services) qtRun(services->state().settle());
        services.reset();
        daemon.reset();
        AppDirFixture::TearDown();
    }
    MacosAppState& makeState() {
        if (services) qtRun(services->state().settle());
        services.reset();
        vq::app::AppServices::Options o;
        o.time = &time;  // waits (helper polls, install probes) return at once
        o.state.installer = installer;
        o.state.tickInterval = 1h;
        services = std::make_unique<vq::app::AppServices>(o);
        services->native().setLogFile(appDir + "/dax_log.txt");
        return services->state();
    }
    MacosAppState& state() { return services->state(); }
    void settle() { ASSERT_TRUE(qtRun(state().settle())); }
    void tick() {
        ASSERT_TRUE(qtRun(state().syncPeersNow()));
        settle();
    }
    // A signed-in, registered state of a new account.
    MacosAppState& registered(const char* email = "owner@x.test") {
        MacosAppState& s = makeState();
        acct = account(email);
        s.adoptSignIn(acct, acct + 1000, std::nullopt);
        EXPECT_TRUE(qtRun(s.registerDevice()));
        settle();
        EXPECT_EQ(s.registration().registrationState, RegistrationState::registered)
            << s.registration().errorMessage.value_or("").toStdString();
        return s;
    }
    QList<Json> coordRequests(const QString& path) {
        QList<Json> out;
        for (const auto& r : requests())
            if (QString::fromStdString(r["target"].get<std::string>()).startsWith(path)) out << r;
        return out;
    }
    int logLines(const QString& text) {
        return int(readFileBytes(appDir + "/dax_log.txt").count(text.toUtf8()));
    }
    QString registrationFile() {
        return QString::fromUtf8(readFileBytes(appDir + "/vq_registration.json"));
    }

    int64_t acct = 0;
    std::unique_ptr<CommandDaemon> daemon;
    std::shared_ptr<FakeInstaller> installer;
    std::unique_ptr<vq::app::AppServices> services;
};

// ---- registration

// The daemon commands of a step, without the log lines the app sends meanwhile (the
// room host's idle-sleep hold, say).
template <class List>
List withoutLogLines(List commands) {
    commands.removeIf([](const auto& c) { return c["cmd"] == "log"; });
    return commands;
}

TEST_F(AppState, RestoresTheLegacyId) {
    stop();  // the server unreachable: the device counts as known
    QFile reg(appDir + "/vq_registration.json");
    ASSERT_TRUE(reg.open(QIODevice::WriteOnly));
    reg.write(R"({"virtual_id":0})");
    reg.close();
    QFile legacy(appDir + "/vq_virtual_id");
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    legacy.write("42\n");
    legacy.close();

    MacosAppState& s = makeState();
    ASSERT_TRUE(qtRun(s.restoreIfRegistered()));
    EXPECT_EQ(s.registration().vid, 42);
    EXPECT_EQ(s.registration().accountId, 1);
    EXPECT_EQ(s.registration().registrationState, RegistrationState::registered);
    EXPECT_EQ(registrationFile(), R"({"virtual_id":42,"account_id":1})");
    settle();
    EXPECT_EQ(logLines("restore: migrated legacy vq_virtual_id=42 → vq_registration.json"), 1);
    // connect went on: the tunnel started for 42 without a known overlay address.
    auto starts = daemon->requests("start_tunnel");
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0]["virtual_id"], 42);
    EXPECT_EQ(starts[0]["my_ipv4"], "");
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::active);
    EXPECT_EQ(s.tunnelStatusLabel(), "Adapter active (100.64.0.1)");
}

TEST_F(AppState, RegistrationAndTheFirstTicks) {
    MacosAppState& s = registered();
    ASSERT_TRUE(s.registration().vid);
    const qint64 vid = *s.registration().vid;
    EXPECT_EQ(registrationFile(),
              QString(R"({"virtual_id":%1,"account_id":%2})").arg(vid).arg(acct));
    EXPECT_EQ(s.statusLabel(), "Connected");
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::active);

    // The device as the server has it: only the IPv4 candidate, the daemon's key, Linux.
    auto mine = qtRun(coord.fetchDevices(acct));
    ASSERT_TRUE(mine && *mine && (*mine)->size() == 1);
    const auto& me = (**mine)[0];
    EXPECT_EQ(me.endpoints, QStringList({"10.9.0.1:51820"}));
    EXPECT_EQ(me.wgPublicKey, QString(64, 'a'));
    EXPECT_EQ(me.osInfo, "Linux");
    EXPECT_EQ(s.tunnel().myOverlayIpv4, vq::app::overlayAddressFor(vid));

    // The registration, then the first tick's second one with grade and relay role.
    auto regs = coordRequests("/v1/devices/register");
    ASSERT_EQ(regs.size(), 2);
    auto first = Json::parse(regs[0]["body"].get<std::string>());
    EXPECT_FALSE(first.contains("update_virtual_id"));
    EXPECT_EQ(first["owner_ref"], acct + 1000);
    auto second = Json::parse(regs[1]["body"].get<std::string>());
    EXPECT_EQ(second["update_virtual_id"], vid);
    EXPECT_EQ(second["reachability_grade"], 1);
    tick();
    EXPECT_EQ(coordRequests("/v1/devices/register").size(), 2);
    daemon->reply("get_wg_info",
                  R"({"ok":true,"wg_public_key":")" + QByteArray(64, 'a') +
                      R"(","candidates":["10.9.0.1:51820"],"reachability_grade":2})");
    tick();
    EXPECT_EQ(coordRequests("/v1/devices/register").size(), 3);
    // Without the daemon's information nothing is announced.
    daemon->reply("get_wg_info", R"({"ok":false,"error":"key file unreadable"})");
    tick();
    EXPECT_EQ(coordRequests("/v1/devices/register").size(), 3);

    // The server forgets the device: connect stops the tunnel, removes the files and
    // enrols afresh (the dev server may hand out the freed id again).
    admin("DELETE", QString("/dev/devices?virtual_id=%1").arg(vid));
    daemon->clear();
    daemon->reply("get_wg_info",
                  R"({"ok":true,"wg_public_key":")" + QByteArray(64, 'a') +
                      R"(","candidates":["10.9.0.1:51820"],"reachability_grade":2})");
    ASSERT_TRUE(qtRun(s.connect()));
    settle();
    EXPECT_EQ(logLines(QString("connect: vid %1가 /v1/devices에 없음 → fresh re-enroll").arg(vid)),
              1);
    auto cmds = withoutLogLines(daemon->requests());
    ASSERT_GE(cmds.size(), 1);
    EXPECT_EQ(cmds.first()["cmd"], "stop_tunnel");
    regs = coordRequests("/v1/devices/register");
    ASSERT_EQ(regs.size(), 5);  // the fresh enrolment and its first tick
    EXPECT_FALSE(Json::parse(regs[3]["body"].get<std::string>()).contains("update_virtual_id"));
    ASSERT_TRUE(s.registration().vid);
    EXPECT_EQ(registrationFile(),
              QString(R"({"virtual_id":%1,"account_id":%2})").arg(*s.registration().vid).arg(acct));
}

TEST_F(AppState, AlreadyRegisteredIdentityGetsNoFile) {
    registered();
    services.reset();
    QFile::remove(appDir + "/vq_registration.json");
    MacosAppState& again = makeState();
    again.adoptSignIn(acct, 0, std::nullopt);
    ASSERT_TRUE(qtRun(again.registerDevice()));
    EXPECT_EQ(again.registration().registrationState, RegistrationState::error);
    EXPECT_EQ(again.statusLabel(),
              "Error: Device already registered. Log out and reset local state (delete "
              "vq_virtual_id) before re-registering.");
    EXPECT_FALSE(QFile::exists(appDir + "/vq_registration.json"));
    vq::setCurrentLang(vq::AppLang::ko);
    EXPECT_EQ(again.statusLabel().left(4), "오류: ");
}

// Each group announces itself, changed() follows once per announcement, and the state
// machines' moves are logged once each.
TEST_F(AppState, GroupsAnnounceTheirOwnChanges) {
    MacosAppState& s = makeState();
    QStringList seen;
    for (auto [signal, name] : {std::pair{&MacosAppState::registrationChanged, "registration"},
                                std::pair{&MacosAppState::tunnelChanged, "tunnel"},
                                std::pair{&MacosAppState::devicesChanged, "devices"},
                                std::pair{&MacosAppState::helperChanged, "helper"},
                                std::pair{&MacosAppState::loginChanged, "login"},
                                std::pair{&MacosAppState::changed, "changed"}})
        QObject::connect(&s, signal, [&seen, name] { seen << name; });

    s.adoptRegistration(300, std::nullopt);
    EXPECT_EQ(seen, QStringList({"registration", "changed"}));
    seen.clear();
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(false)));
    // "starting", then "active": two announcements of the tunnel alone.
    EXPECT_EQ(seen, QStringList({"tunnel", "changed", "tunnel", "changed"}));
    seen.clear();
    s.setLoggedIn(true);
    s.setLoggedIn(true);  // no change, no announcement
    EXPECT_EQ(seen, QStringList({"login", "changed"}));

    settle();
    EXPECT_EQ(logLines("registration: RegistrationState.idle → RegistrationState.registered"), 1);
    EXPECT_EQ(logLines("tunnel: TunnelState.notStarted → TunnelState.starting"), 1);
    EXPECT_EQ(logLines("tunnel: TunnelState.starting → TunnelState.active"), 1);
}

// Two roots in one process share nothing: each state has its own registration and its
// own coordination client with its own session token.
TEST_F(AppState, TwoRootsShareNothing) {
    stop();
    start({"--require-token"});
    vq::app::AppServices::Options o;
    o.time = &time;
    o.state.installer = installer;
    o.state.tickInterval = 1h;
    vq::app::AppServices first(o), second(o);
    const QString tokenA(64, 'a'), tokenB(64, 'b');
    first.coordinator().setSessionToken(tokenA);
    second.coordinator().setSessionToken(tokenB);
    first.state().adoptRegistration(301, 7);
    EXPECT_FALSE(second.state().registration().vid);

    ASSERT_TRUE(qtRun(first.coordinator().fetchDevices(7)));
    ASSERT_TRUE(qtRun(second.coordinator().fetchDevices(7)));
    first.state().endSession();  // forgets the first root's token only
    ASSERT_TRUE(qtRun(second.coordinator().fetchDevices(7)));
    ASSERT_TRUE(qtRun(first.coordinator().fetchDevices(7)));
    QStringList bearers;
    for (const auto& r : coordRequests("/v1/devices?"))
        bearers << QString::fromStdString(r["authorization"].get<std::string>());
    EXPECT_EQ(bearers,
              QStringList({"Bearer " + tokenA, "Bearer " + tokenB, "Bearer " + tokenB, ""}));
    EXPECT_EQ(second.coordinator().sessionToken(), tokenB);
}

// ---- the tick

TEST_F(AppState, PeersLivenessAndTheEmptyStreak) {
    MacosAppState& s = registered();
    const int64_t b =
        device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}, {"device_name", "b"}});
    const int64_t c = device(acct, kKeyC);  // a key but no endpoint: listed, no peer
    const int64_t d = device(acct, "");     // no key
    admin("POST", "/dev/last-seen", {{"virtual_id", b}, {"age_secs", 0}});
    daemon->clear();
    tick();
    auto sets = daemon->requests("set_peers");
    ASSERT_EQ(sets.size(), 1);
    EXPECT_EQ(sets[0].dump(),
              QString(R"({"cmd":"set_peers","peers":[{"virtual_id":%1,"wg_public_key":"%2",)"
                      R"("endpoints":["10.9.0.2:51820"],"ipv4":"%3","my_source_ipv4":"",)"
                      R"("live":true}]})")
                  .arg(b)
                  .arg(QString::fromStdString(kKeyB), vq::app::overlayAddressFor(b))
                  .toStdString());
    EXPECT_EQ(s.devices().devices.size(), 3);
    EXPECT_EQ(s.tickMemory().lastPeerCount, 1);
    EXPECT_TRUE(s.devices().selfDevice &&
                s.devices().selfDevice->virtualId == *s.registration().vid);
    // Every tick sends the relay allowlist of the own devices with keys.
    auto allow = daemon->requests("set_relay_allowlist");
    ASSERT_EQ(allow.size(), 1);
    EXPECT_EQ(allow[0]["own"].size(), 3u);

    admin("POST", "/dev/last-seen", {{"virtual_id", b}, {"age_secs", 46}});
    daemon->clear();
    tick();
    EXPECT_EQ(daemon->requests("set_peers")[0]["peers"][0]["live"], false);

    // The list suddenly empty: held back twice, sent at the third tick.
    for (auto v : {b, c, d}) admin("DELETE", QString("/dev/devices?virtual_id=%1").arg(v));
    daemon->clear();
    tick();
    tick();
    EXPECT_EQ(daemon->count("set_peers"), 0);
    EXPECT_EQ(s.devices().devices.size(), 3);
    EXPECT_EQ(s.tickMemory().emptyPeerStreak, 2);
    tick();
    ASSERT_EQ(daemon->count("set_peers"), 1);
    EXPECT_EQ(daemon->requests("set_peers")[0]["peers"], Json::array());
    EXPECT_EQ(s.devices().devices.size(), 0);
    EXPECT_EQ(s.tickMemory().emptyPeerStreak, 0);
}

TEST_F(AppState, FailedDeviceFetchKeepsEverything) {
    MacosAppState& s = registered();
    device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}});
    tick();
    ASSERT_EQ(s.tickMemory().lastPeerCount, 1);
    const int pushes = logLines("folder access: ");
    // Three ticks whose device fetch fails (presence fails too): nothing device-related
    // reaches the daemon or the core library, and no empty list after three.
    daemon->clear();
    for (int i = 0; i < 3; ++i) {
        admin("POST", "/dev/failures", {{"count", 2}, {"status", 503}});
        tick();
    }
    EXPECT_EQ(daemon->count("set_peers"), 0);
    EXPECT_EQ(daemon->count("set_guest_caps"), 0);
    EXPECT_EQ(daemon->count("set_relay_allowlist"), 0);
    EXPECT_EQ(s.tickMemory().lastPeerCount, 1);
    EXPECT_EQ(s.tickMemory().emptyPeerStreak, 0);
    EXPECT_EQ(s.devices().devices.size(), 1);
    EXPECT_EQ(logLines("folder access: "), pushes);
    // The relay pool still came through: its candidates reached the daemon.
    EXPECT_EQ(daemon->count("set_relay_candidates"), 3);
}

// The room service gets the room bots' part of a guest room from the wiring: the folder
// a joined guest room's bot works in (whose outputs are pushed to the host), attaching
// the bot (here refused: the room is bound to no host), and the bot cache.
TEST_F(AppState, GuestRoomsGetTheirBotFromTheWiring) {
    makeState();
    const QString room = QStringLiteral("1700000000000_aaaa");
    const auto& hooks = services->chat().guestBotHooks();
    ASSERT_TRUE(hooks.defaultGuestBotFolder && hooks.attachGuestBot && hooks.refreshRoomBotCache);
    const auto folder = hooks.defaultGuestBotFolder(room);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, services->chat().defaultGuestBotFolder(room));
    EXPECT_TRUE(folder->endsWith(QStringLiteral("/room_stage/") + room));
    bool refused = false;
    qtRun([](const auto& attach, QString id, bool& out) -> QCoro::Task<> {
        try {
            co_await attach(id);
        } catch (const std::exception&) {
            out = true;
        }
    }(hooks.attachGuestBot, room, refused));
    EXPECT_TRUE(refused);
    hooks.refreshRoomBotCache();
    settle();
}

TEST_F(AppState, GuestCapabilitiesAndFolderAccess) {
    MacosAppState& s = registered();
    const int64_t guestAcct = account("guest@x.test");
    const int64_t guestDev = device(guestAcct, kKeyB);
    const int64_t nobodyAcct = account("nobody@x.test");
    admin("POST", "/dev/grants",
          {{"device_vid", *s.registration().vid},
           {"grantee_account", guestAcct},
           {"capabilities", 8 | 1}});
    admin("POST", "/dev/grants",
          {{"device_vid", *s.registration().vid},
           {"grantee_account", nobodyAcct},
           {"capabilities", 16},
           {"grantee_ipv4", "0.0.0.0"}});
    const QString guestIp = vq::app::overlayAddressFor(guestDev);
    daemon->clear();
    const int pushes = logLines("folder access: ");
    daemon->replyOnce("set_guest_caps", R"({"ok":false,"error":"busy"})");
    tick();
    auto caps = daemon->requests("set_guest_caps");
    ASSERT_EQ(caps.size(), 1);
    EXPECT_EQ(caps[0].dump(), QString(R"({"cmd":"set_guest_caps","caps":[{"addr":"%1",)"
                                      R"("capabilities":9}]})")
                                  .arg(guestIp)
                                  .toStdString());
    EXPECT_EQ(s.devices().guestAddrs, QStringList({guestIp}));
    EXPECT_TRUE(s.tickMemory().lastCapsSig.isEmpty());  // refused: not recorded
    EXPECT_EQ(s.devices().myGrants.size(), 2);
    EXPECT_EQ(logLines("folder access: "), pushes + 1);

    // The refused send goes again; once taken, unchanged capabilities and folder access
    // are not sent again.
    tick();
    EXPECT_EQ(daemon->count("set_guest_caps"), 2);
    EXPECT_EQ(s.tickMemory().lastCapsSig, QStringList({guestIp + ":9"}));
    tick();
    EXPECT_EQ(daemon->count("set_guest_caps"), 2);
    EXPECT_EQ(logLines("folder access: "), pushes + 1);

    // A change of the store is pushed on the next tick; a tunnel restart sends the
    // capabilities again.
    s.folderAcl().load();
    s.folderAcl().setAllowed("Docs", {guestAcct});
    tick();
    EXPECT_EQ(logLines("folder access: "), pushes + 2);
    // A folder shared with another account goes with the disk's floor, a member folder
    // with its bounds.
    EXPECT_EQ(logLines("0 folder limit(s)"), pushes + 1);
    EXPECT_EQ(logLines(", 1 folder limit(s)"), 1);
    s.folderAcl().setAllowed("guest@x.test", {guestAcct, vq::app::FolderAclStore::kEveryMember});
    tick();
    EXPECT_EQ(logLines("folder access: "), pushes + 3);
    EXPECT_EQ(logLines(", 2 folder limit(s)"), 1);
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(false)));
    tick();
    EXPECT_EQ(daemon->count("set_guest_caps"), 3);
    EXPECT_EQ(s.devices().guestAddrs, QStringList({guestIp}));
}

TEST_F(AppState, RelayServingProofAndOverlayChanges) {
    MacosAppState& s = registered();
    const int64_t other = device(acct, kKeyB);
    auto pool = [&] {
        auto r = qtRun(coord.fetchRelayPool(acct, other));
        return r && *r ? **r : QList<co::RelayCandidate>();
    };
    tick();
    EXPECT_TRUE(coordRequests("/v1/relay-serving").isEmpty());  // no relay port: no proof
    const QString fp(64, 'f');
    daemon->reply("get_wg_info", R"({"ok":true,"wg_public_key":")" + QByteArray(64, 'a') +
                                     R"(","candidates":["10.9.0.1:51820"],"reachability_grade":1,)"
                                     R"("relay_443_port":8443,"relay_443_cert_fp":")" +
                                     fp.toUtf8() + R"("})");
    tick();
    ASSERT_EQ(coordRequests("/v1/relay-serving").size(), 1);
    const auto relays = pool();
    ASSERT_EQ(relays.size(), 1);
    EXPECT_EQ(relays[0].address, "127.0.0.1:8443");
    EXPECT_EQ(relays[0].transportMode, 1);
    EXPECT_EQ(relays[0].certFp, fp);
    tick();  // a new proof each tick, with a rising counter the server accepts
    ASSERT_EQ(coordRequests("/v1/relay-serving").size(), 2);
    EXPECT_EQ(pool().size(), 1);

    // A new overlay address while the tunnel is up restarts it with that address: a state
    // that started the tunnel before the server's list could be read learns it on the
    // next pass.
    const qint64 vid = *s.registration().vid;
    const QString listed = vq::app::overlayAddressFor(vid);
    EXPECT_EQ(s.tunnel().myOverlayIpv4, listed);
    MacosAppState& up = makeState();
    up.adoptRegistration(vid, acct);
    admin("POST", "/dev/failures", {{"count", 1}, {"status", 503}});
    daemon->clear();
    ASSERT_TRUE(qtRun(up.ensureTunnelStarted(false)));
    ASSERT_EQ(daemon->requests("start_tunnel").size(), 1);
    EXPECT_EQ(daemon->requests("start_tunnel")[0]["my_ipv4"], "");
    ASSERT_EQ(up.tunnel().tunnelState, TunnelState::active);
    daemon->clear();
    tick();
    auto starts = daemon->requests("start_tunnel");
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0]["my_ipv4"], listed.toStdString());
    // While it is down only the field changes.
    MacosAppState& down = makeState();
    down.adoptRegistration(vid, acct);
    daemon->clear();
    tick();
    EXPECT_EQ(daemon->count("start_tunnel"), 0);
    EXPECT_EQ(down.tunnel().myOverlayIpv4, listed);
}

// Offering this device as exit changes what it announces: the pass that follows
// registers again with the relay role, once.
TEST_F(AppState, ExitRoleReRegistersOnTheNextPass) {
    MacosAppState& s = registered();
    const auto before = coordRequests("/v1/devices/register").size();
    ASSERT_TRUE(s.tickMemory().lastRegSignature);
    ASSERT_TRUE(qtRun(s.setShareAsExitNode(true)));
    settle();
    auto regs = coordRequests("/v1/devices/register");
    ASSERT_EQ(regs.size(), before + 1);
    EXPECT_EQ(Json::parse(regs.last()["body"].get<std::string>())["relay_role"], 1);
    EXPECT_TRUE(s.tickMemory().lastRegSignature->endsWith("|relay_role=1"));
    tick();
    EXPECT_EQ(coordRequests("/v1/devices/register").size(), before + 1);
}

// A hostile device list: peers named by addresses that are not their own, one at the
// coordination server's own address (inside the overlay range here, as a server in a
// carrier-grade NAT range would be), this device's own address, a wrong address for this
// device. None of them reaches the daemon; each is told once; the server is still
// reached tick after tick.
TEST_F(AppState, HostileDeviceListNeverReachesTheDaemon) {
    const char* kServer = "100.64.1.44";  // vid 300's overlay address
    ASSERT_EQ(qtRunProcess("ip", {"addr", "add", QString(kServer) + "/32", "dev", "lo"}).code, 0);
    stop();  // its certificate is made anew for the addresses it listens on
    start({"--listen", "127.0.0.1:8443", "--listen", QString(kServer) + ":8443"});
    qputenv("CORVANE_COORD_URL", QByteArray("https://") + kServer + ":8443");

    MacosAppState& s = registered();
    ASSERT_NE(*s.registration().vid, 300);
    const std::string ep = R"(["10.9.0.2:51820"])";
    auto hostile = [&](int64_t vid, const std::string& key, const char* ipv4) {
        Json extra = {{"endpoints", Json::parse(ep)}, {"virtual_id", vid}};
        if (ipv4) extra["ipv4"] = ipv4;
        return device(acct, key, extra);
    };
    const int64_t good = hostile(1201, std::string(64, '1'), nullptr);
    hostile(300, std::string(64, '2'), nullptr);       // the server's own address
    hostile(1203, std::string(64, '3'), "8.8.8.8");    // the internet
    hostile(1204, std::string(64, '4'), kServer);      // the server, by name
    hostile(1205, std::string(64, '5'), "127.0.0.1");  // this computer
    hostile(1206, std::string(64, '6'),                // this device's own
            vq::app::overlayAddressFor(*s.registration().vid).toStdString().c_str());
    // And this device's own record names an address outside the overlay.
    admin("POST", "/dev/devices",
          {{"account_id", acct},
           {"virtual_id", *s.registration().vid},
           {"wg_public_key", std::string(64, 'e')},
           {"ipv4", "8.8.4.4"}});
    const QString ownBefore = s.tunnel().myOverlayIpv4;

    daemon->clear();
    const int fetchesBefore = coordRequests("/v1/devices?").size();
    tick();
    tick();
    const auto sets = daemon->requests("set_peers");
    ASSERT_EQ(sets.size(), 2);
    for (const auto& set : sets) {
        ASSERT_EQ(set["peers"].size(), 1u) << set.dump();
        EXPECT_EQ(set["peers"][0]["virtual_id"], good);
        EXPECT_EQ(set["peers"][0]["ipv4"], "100.64.4.177");
    }
    for (const auto& set : sets) EXPECT_EQ(set.dump().find(kServer), std::string::npos);
    EXPECT_EQ(s.tunnel().myOverlayIpv4, ownBefore);
    EXPECT_EQ(daemon->count("start_tunnel"), 0);
    // Told once each, not every tick.
    EXPECT_EQ(logLines("peer vid 300 left out: its address 100.64.1.44 is the coordination "
                       "server's or a relay's"),
              1);
    EXPECT_EQ(logLines("peer vid 1203 left out: its ipv4 8.8.8.8 is not 100.64.4.179"), 1);
    EXPECT_EQ(logLines("peer vid 1204 left out: its ipv4 100.64.1.44 is not 100.64.4.180"), 1);
    EXPECT_EQ(logLines("peer vid 1205 left out: its ipv4 127.0.0.1 is not 100.64.4.181"), 1);
    EXPECT_EQ(logLines("peer vid 1206 left out: its ipv4 " +
                       vq::app::overlayAddressFor(*s.registration().vid)),
              1);
    EXPECT_EQ(logLines("own overlay address from the server left out: 8.8.4.4 is outside "
                       "100.64.0.0/10"),
              1);
    // The server is still reached, over the address the list tried to take.
    EXPECT_EQ(coordRequests("/v1/devices?").size(), fetchesBefore + 2);
    EXPECT_EQ(daemon->count("set_relay_candidates"), 2);
}

// More devices than the daemon's one request can carry: the list is not applied, the
// user is told, and a list that fits again is applied again.
TEST_F(AppState, TooManyDevicesAreToldAndNotApplied) {
    MacosAppState& s = registered();
    vq::setCurrentLang(vq::AppLang::en);
    const int64_t b = device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}});
    tick();
    ASSERT_EQ(s.tickMemory().lastPeerCount, 1);
    admin("POST", "/dev/devices/bulk",
          {{"account_id", acct}, {"first_vid", 100'000}, {"count", vq::app::kMaxDevices}});
    QSignalSpy changed(&s, &MacosAppState::changed);
    daemon->clear();
    tick();
    const qint64 listed = vq::app::kMaxDevices + 2;  // and b and this device
    ASSERT_EQ(s.devices().tooManyDevices, listed);
    EXPECT_EQ(s.deviceListLabel(),
              "Too many devices, peers not updated — at most 10,000, devices listed: " +
                  QString::number(listed));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(daemon->count("set_peers"), 0);
    EXPECT_EQ(s.tickMemory().lastPeerCount, 1);
    EXPECT_EQ(s.devices().devices.size(), 1);
    EXPECT_EQ(logLines("device list of " + QString::number(listed) +
                       " devices passes the 10000 this device takes — peers not updated"),
              1);
    vq::setCurrentLang(vq::AppLang::ko);
    EXPECT_TRUE(s.deviceListLabel().startsWith("기기가 너무 많아"));
    vq::setCurrentLang(vq::AppLang::en);

    // Back within the cap: applied, and the state clears.
    admin("DELETE", QString("/dev/devices?virtual_id=%1").arg(100'000));
    admin("DELETE", QString("/dev/devices?virtual_id=%1").arg(100'001));
    tick();
    EXPECT_FALSE(s.devices().tooManyDevices);
    EXPECT_TRUE(s.deviceListLabel().isEmpty());
    ASSERT_EQ(daemon->count("set_peers"), 1);
    EXPECT_EQ(daemon->requests("set_peers")[0]["peers"].size(), size_t(vq::app::kMaxDevices - 1));
    (void)b;
}

TEST_F(AppState, NetworkChangeTicksEvenUnregistered) {
    MacosAppState& s = makeState();
    s.initNetworkWatch();
    const QVariant answer =
        vq::app::MethodChannel::named(vq::app::kNetChannel).invokeMethod("networkChanged");
    EXPECT_FALSE(answer.isValid());
    settle();
    EXPECT_EQ(daemon->count("network_changed"), 1);
    EXPECT_EQ(daemon->count("get_wg_info"), 0);  // the tick ended at once
    EXPECT_EQ(logLines("network path changed → forcing roaming recovery"), 1);
    EXPECT_FALSE(
        vq::app::MethodChannel::named(vq::app::kNetChannel).invokeMethod("other").isValid());
}

TEST_F(AppState, TicksDoNotOverlap) {
    MacosAppState& s = registered();
    device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}});
    daemon->clear();
    // Five asked at once: the first runs, the others share one follow-up.
    int done = 0;
    for (int i = 0; i < 5; ++i)
        [](MacosAppState* st, int* n) -> QCoro::Task<> {
            co_await st->syncPeersNow();
            ++*n;
        }(&s, &done);
    ASSERT_TRUE(qtWaitFor([&] { return done == 5; }));
    settle();
    EXPECT_EQ(daemon->count("set_peers"), 2);
    EXPECT_EQ(daemon->count("get_wg_info"), 4);  // group A and D, twice
}

// A device list the server trickles in a byte at a time: the heartbeat goes on beside
// it while it lasts; once the request's deadline ends it, the user is told why the
// peers were not updated, and a list that arrives again clears that.
TEST_F(AppState, SlowDeviceListIsToldAndTheHeartbeatGoesOn) {
    MacosAppState& s = registered();
    device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}});
    tick();
    ASSERT_EQ(s.tickMemory().lastPeerCount, 1);
    auto& coordinator = services->coordinator();
    auto trickling = [&] { return admin("GET", "/dev/trickling")["open"].get<int>(); };
    auto startTick = [](MacosAppState* st, bool* done) -> QCoro::Task<> {
        co_await st->syncPeersNow();
        *done = true;
    };

    // While the list trickles in (a deadline far out), a second tick beats at once.
    coordinator.setRequestDeadline(1h);
    admin("POST", "/dev/failures", {{"count", 1}, {"trickle_ms", 200}, {"path", "/v1/devices"}});
    admin("DELETE", "/dev/requests");
    bool first = false, second = false;
    startTick(&s, &first);
    ASSERT_TRUE(qtWaitFor([&] { return trickling() == 1; }));
    ASSERT_TRUE(qtWaitFor([&] { return coordRequests("/v1/presence").size() == 1; }));
    startTick(&s, &second);
    ASSERT_TRUE(qtWaitFor([&] { return coordRequests("/v1/presence").size() == 2; }));
    EXPECT_EQ(trickling(), 1);
    EXPECT_FALSE(first || second);
    EXPECT_FALSE(s.devices().error);
    coordinator.reset();  // ends it without an answer
    ASSERT_TRUE(qtWaitFor([&] { return first && second; }));
    settle();

    // A deadline that ends the list: told, and nothing applied.
    coordinator.setRequestDeadline(1s);
    admin("POST", "/dev/failures", {{"count", 1}, {"trickle_ms", 200}, {"path", "/v1/devices"}});
    daemon->clear();
    QSignalSpy changed(&s, &MacosAppState::devicesChanged);
    tick();
    ASSERT_EQ(s.devices().error, vq::app::DeviceListError::tooSlow);
    EXPECT_EQ(s.deviceListLabel(),
              "Server too slow, peers not updated — the device list did not arrive within 1 s");
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(daemon->count("set_peers"), 0);
    EXPECT_EQ(s.tickMemory().lastPeerCount, 1);
    EXPECT_EQ(s.devices().devices.size(), 1);
    EXPECT_GE(logLines("coordination answer to GET /v1/devices not finished within 1 s — aborted"),
              1);
    vq::setCurrentLang(vq::AppLang::ko);
    EXPECT_EQ(s.deviceListLabel(),
              "서버 응답이 너무 느려 피어를 갱신하지 않음 — 기기 목록이 1초 안에 오지 않음");
    vq::setCurrentLang(vq::AppLang::en);

    // The server answers again: applied, and the state clears.
    coordinator.setRequestDeadline(co::kRequestDeadline);
    tick();
    EXPECT_FALSE(s.devices().error);
    EXPECT_TRUE(s.deviceListLabel().isEmpty());
    EXPECT_EQ(daemon->count("set_peers"), 1);
}

// The room side as the tick sees it, whose serving state can fail to be read.
class FailingChat : public vq::app::ChatSync {
  public:
    bool servesAsAiHost() const override {
        if (fail) throw std::runtime_error("serving state unreadable");
        return false;
    }
    int refreshRoomShareAccounts() override { return 0; }
    QCoro::Task<> bindAccount(std::optional<qint64>) override { co_return; }
    QCoro::Task<> ensureServerForOverlay(QString) override { co_return; }
    QCoro::Task<> syncAccountHost() override { co_return; }
    QCoro::Task<vq::app::jobs::OrderTaken> takeChannelOrder(vq::app::jobs::ChannelOrder) override {
        co_return vq::app::jobs::OrderTaken{};
    }
    QMap<QString, QList<qint64>> talkRoomBots() const override { return {}; }
    bool fail = true;
};

// A failure that escapes a lane's pass is logged with the lane's name, and the lane runs
// its next pass: the heartbeat goes out again once the failure is gone.
TEST_F(AppState, AFailedLanePassIsLoggedWithTheLanesName) {
    MacosAppState& s = registered();
    FailingChat chat;
    s.setChatSync(&chat);
    admin("DELETE", "/dev/requests");
    tick();
    EXPECT_EQ(logLines("presence lane error: serving state unreadable"), 1);
    EXPECT_EQ(coordRequests("/v1/presence").size(), 0);
    chat.fail = false;
    tick();
    EXPECT_EQ(coordRequests("/v1/presence").size(), 1);
    s.setChatSync(nullptr);
}

// A heartbeat the server holds takes nothing from the peer updates: the next ticks
// fetch the list and send the peers while it waits, and send no second beat beside it.
TEST_F(AppState, HeldHeartbeatHoldsUpNoPeerUpdate) {
    MacosAppState& s = registered();
    device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}});
    tick();
    auto& coordinator = services->coordinator();
    coordinator.setRequestDeadline(1h);
    admin("POST", "/dev/failures", {{"count", 1}, {"trickle_ms", 200}, {"path", "/v1/presence"}});
    admin("DELETE", "/dev/requests");
    daemon->clear();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(qtRun(s.syncPeersNow()));
        EXPECT_EQ(daemon->count("set_peers"), i);
    }
    ASSERT_TRUE(qtWaitFor([&] { return admin("GET", "/dev/trickling")["open"] == 1; }));
    EXPECT_EQ(coordRequests("/v1/presence").size(), 1);
    EXPECT_EQ(coordRequests("/v1/devices?").size(), 3);
    coordinator.reset();
    settle();
    // The beat asked for meanwhile goes once the held one ended.
    EXPECT_EQ(coordRequests("/v1/presence").size(), 2);
    EXPECT_EQ(s.tickMemory().lastPeerCount, 1);
}

// A device list over its size cap is not applied, and the user is told in plain words;
// a list that fits again is applied and clears it.
TEST_F(AppState, DeviceListOverItsSizeIsToldAndNotApplied) {
    MacosAppState& s = registered();
    device(acct, kKeyB, {{"endpoints", {"10.9.0.2:51820"}}});
    tick();
    ASSERT_EQ(s.tickMemory().lastPeerCount, 1);
    // 140 devices whose names take 64 KB each: over 8 MB, far below the device count cap.
    const Json bulk = {{"account_id", acct}, {"first_vid", 100'000}, {"count", 140}};
    Json padded = bulk;
    padded["name_bytes"] = 65536;
    admin("POST", "/dev/devices/bulk", padded);
    daemon->clear();
    tick();
    ASSERT_EQ(s.devices().error, vq::app::DeviceListError::tooLarge);
    EXPECT_FALSE(s.devices().tooManyDevices);
    EXPECT_EQ(s.deviceListLabel(),
              "Device list too large, peers not updated — lists over 8 MB are not taken");
    EXPECT_EQ(daemon->count("set_peers"), 0);
    EXPECT_EQ(s.tickMemory().lastPeerCount, 1);
    EXPECT_EQ(s.devices().devices.size(), 1);
    EXPECT_GE(logLines("coordination answer to /v1/devices passed 8388608 bytes — aborted"), 1);
    vq::setCurrentLang(vq::AppLang::ko);
    EXPECT_EQ(s.deviceListLabel(),
              "기기 목록이 너무 커서 피어를 갱신하지 않음 — 8MB를 넘는 목록은 받지 않음");
    vq::setCurrentLang(vq::AppLang::en);

    admin("POST", "/dev/devices/bulk", bulk);  // the same devices, short names
    tick();
    EXPECT_FALSE(s.devices().error);
    EXPECT_TRUE(s.deviceListLabel().isEmpty());
    ASSERT_EQ(daemon->count("set_peers"), 1);
    EXPECT_EQ(daemon->requests("set_peers")[0]["peers"].size(), size_t(141));
}

// ---- tunnel control and the helper

TEST_F(AppState, OutdatedHelperIsReplacedOncePerRun) {
    daemon->reply("get_status", R"({"ok":true,"service_version":27})");
    installer->effect = [this] {
        daemon->reply("get_status", R"({"ok":true,"service_version":28})");
    };
    MacosAppState& s = makeState();
    s.adoptRegistration(300, std::nullopt);
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(true)));
    EXPECT_EQ(installer->calls, 1);
    EXPECT_FALSE(s.helper().helperUpdating);
    EXPECT_TRUE(s.helper().helperChecked);
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::active);
    settle();
    EXPECT_EQ(logLines("helper v27 != expected v28 → 관리자 창으로 교체 시도"), 1);
    EXPECT_EQ(logLines("helper 교체 완료 → v28"), 1);
    // No second prompt in this run, even when the helper is old again.
    daemon->reply("get_status", R"({"ok":true,"service_version":27})");
    installer->effect = {};
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(true)));
    EXPECT_EQ(installer->calls, 1);
    // retryTunnel allows one more; an install that never brings v28 polls ten times.
    daemon->clear();
    s.retryTunnel();
    settle();
    EXPECT_EQ(installer->calls, 2);
    EXPECT_TRUE(s.helper().helperUpdating);
    EXPECT_EQ(daemon->count("get_status"), 11);
    installer->result = false;
    s.retryTunnel();
    settle();
    EXPECT_EQ(installer->calls, 3);
    EXPECT_EQ(logLines("helper 교체 실패/취소 — v27 그대로"), 1);
}

TEST_F(AppState, AbsentDaemon) {
    daemon.reset();
    MacosAppState& s = makeState();
    s.adoptRegistration(300, std::nullopt);
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(false)));
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::serviceNotRunning);
    EXPECT_EQ(s.tunnel().tunnelError, "helper daemon not reachable");
    EXPECT_EQ(installer->calls, 0);
    EXPECT_EQ(s.tunnelStatusLabel(),
              "Adapter (helper) needs installing — press Connect again to get the install "
              "prompt.");

    // Allowed to prompt: a failed installation leaves it so; one that brings the daemon
    // up starts the tunnel.
    installer->result = false;
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(true)));
    EXPECT_EQ(installer->calls, 1);
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::serviceNotRunning);
    installer->result = true;
    installer->effect = [this] { daemon = std::make_unique<CommandDaemon>(); };
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(true)));
    EXPECT_EQ(installer->calls, 2);
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::active);
    EXPECT_EQ(s.tunnel().tunnelAddress, "100.64.0.1");
}

TEST_F(AppState, OneInstallationAtATime) {
    daemon.reset();
    MacosAppState& s = makeState();
    installer->hold = true;
    installer->effect = [this] { daemon = std::make_unique<CommandDaemon>(); };
    std::optional<bool> first;
    [](MacosAppState* st, std::optional<bool>* out) -> QCoro::Task<> {
        *out = co_await st->installHelper();
    }(&s, &first);
    EXPECT_TRUE(s.helper().installInProgress);
    EXPECT_EQ(qtRun(s.installHelper()), false);
    installer->release();
    ASSERT_TRUE(qtWaitFor([&] { return first.has_value(); }));
    EXPECT_EQ(first, true);
    EXPECT_FALSE(s.helper().installInProgress);
    EXPECT_EQ(installer->calls, 1);
    // Installed but nobody answers: twelve probes, then false.
    daemon.reset();
    installer->effect = {};
    EXPECT_EQ(qtRun(s.installHelper()), false);
}

TEST_F(AppState, StartRefusedAndVpnAndExitCommands) {
    MacosAppState& s = makeState();
    s.adoptRegistration(300, std::nullopt);
    daemon->replyOnce("start_tunnel", R"({"ok":false})");
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(false)));
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::error);
    EXPECT_EQ(s.tunnelStatusLabel(), "Error: start_tunnel failed");
    ASSERT_TRUE(qtRun(s.ensureTunnelStarted(false)));
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::active);

    // The daemon of this build has no exit: choosing one leaves VPN mode off with the
    // explanation; switching off with a failure throws.
    const QByteArray noVpn =
        R"({"ok":false,"error":"set_vpn_consume not available in this build"})";
    daemon->reply("set_vpn_consume", noVpn);
    ASSERT_TRUE(qtRun(s.setVpnMode(5)));
    EXPECT_FALSE(s.tunnel().vpnExitVid);
    EXPECT_TRUE(s.registration().errorMessage &&
                s.registration().errorMessage->startsWith("The selected exit could not relay"));
    bool threw = false;
    qtRun([](MacosAppState* st, bool* t) -> QCoro::Task<> {
        try {
            co_await st->setVpnMode(std::nullopt);
        } catch (const std::runtime_error& e) {
            *t = QString(e.what()).contains("not available in this build");
        }
    }(&s, &threw));
    EXPECT_TRUE(threw);
    daemon->reply("set_vpn_consume", R"({"ok":true})");
    ASSERT_TRUE(qtRun(s.setVpnMode(5)));
    EXPECT_EQ(s.tunnel().vpnExitVid, 5);

    daemon->reply("set_exit_gateway",
                  R"({"ok":false,"error":"set_exit_gateway not available in this build"})");
    ASSERT_TRUE(qtRun(s.setShareAsExitNode(true)));
    EXPECT_TRUE(s.tunnel().shareAsExitNode);
    EXPECT_EQ(s.registration().errorMessage,
              "set_exit_gateway failed: set_exit_gateway not available in this build");
    EXPECT_EQ(daemon->requests("set_exit_gateway")[0]["enabled"], true);
    ASSERT_TRUE(qtRun(s.setShareAsExitNode(true)));
    EXPECT_EQ(daemon->count("set_exit_gateway"), 1);
}

TEST_F(AppState, DisconnectKeepsSyncingWhenTheStopFails) {
    MacosAppState& s = registered();
    ASSERT_TRUE(s.syncTimerActive());
    daemon->clear();
    daemon->replyOnce("stop_tunnel", R"({"ok":false,"error":"busy"})");
    QString error;
    qtRun([](MacosAppState* st, QString* e) -> QCoro::Task<> {
        try {
            co_await st->disconnect();
        } catch (const std::runtime_error& ex) {
            *e = ex.what();
        }
    }(&s, &error));
    // stop_tunnel is not a checked command: its refusal still counts as stopped.
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::notStarted);
    EXPECT_FALSE(s.syncTimerActive());
    auto cmds = withoutLogLines(daemon->requests());
    ASSERT_EQ(cmds.size(), 2);
    EXPECT_EQ(cmds[0].dump(), R"({"cmd":"set_vpn_consume","exit_virtual_id":null})");
    EXPECT_EQ(cmds[1]["cmd"], "stop_tunnel");

    // The daemon gone while stopping: the error reaches the caller and the tick goes on.
    ASSERT_TRUE(qtRun(s.connect()));
    settle();
    ASSERT_TRUE(s.syncTimerActive());
    daemon.reset();
    qtRun([](MacosAppState* st, QString* e) -> QCoro::Task<> {
        try {
            co_await st->disconnect();
        } catch (const std::runtime_error& ex) {
            *e = ex.what();
        }
    }(&s, &error));
    EXPECT_TRUE(error.contains("cannot connect")) << error.toStdString();
    EXPECT_TRUE(s.syncTimerActive());
    EXPECT_EQ(s.tunnel().tunnelState, TunnelState::active);
}

// ---- shares

TEST_F(AppState, SharesThroughTheCoreLibrary) {
    MacosAppState& s = makeState();
    ASSERT_TRUE(qtRun(s.initTalk()));
    const QString folder = QString::fromStdString((tmp / "Docs").string());
    QDir().mkpath(folder);
    ASSERT_TRUE(qtRun(s.registerShare({}, folder, "account")));
    ASSERT_EQ(s.shares().shares.size(), 1);
    EXPECT_EQ(s.shares().shares[0].path, folder);
    EXPECT_EQ(s.shares().shares[0].origin, "user");
    EXPECT_EQ(s.shares().shares[0].name(), "Docs");

    QString code;
    qtRun([](MacosAppState* st, QString* c) -> QCoro::Task<> {
        try {
            auto registerShareTask = st->registerShare({}, "/no/such/folder", "account");
            co_await std::move(registerShareTask);
        } catch (const sc::ShareRegisterException& e) {
            *c = e.code;
        }
    }(&s, &code));
    EXPECT_FALSE(code.isEmpty());
    EXPECT_NE(code, "unknown");
    QString removed;
    qtRun([](MacosAppState* st, QString* c) -> QCoro::Task<> {
        try {
            auto removeShareTask = st->removeShare("/no/such/folder");
            co_await std::move(removeShareTask);
        } catch (const std::runtime_error& e) {
            *c = e.what();
        }
    }(&s, &removed));
    EXPECT_TRUE(removed.startsWith("share_remove failed: ")) << removed.toStdString();
    ASSERT_TRUE(qtRun(s.removeShare(folder)));
    EXPECT_TRUE(s.shares().shares.isEmpty());

    // Two pushes with nothing changed reach the library once.
    const int before = logLines("folder access: ");
    ASSERT_TRUE(qtRun(s.pushFolderAcl()));
    ASSERT_TRUE(qtRun(s.pushFolderAcl()));
    EXPECT_EQ(logLines("folder access: "), before + 1);
}

TEST_F(AppState, RefusalWithoutTextIsUnknown) {
    qputenv("CORVANE_CORE_LIB",
            vq::test::build_path("client/app/libfake_mesh_core_counting.so").string().c_str());
    MacosAppState& s = makeState();
    QString code;
    qtRun([](MacosAppState* st, QString* c) -> QCoro::Task<> {
        try {
            auto registerShareTask = st->registerShare({}, "/x/refused", "account");
            co_await std::move(registerShareTask);
        } catch (const sc::ShareRegisterException& e) {
            *c = e.code;
        }
    }(&s, &code));
    EXPECT_EQ(code, "unknown");
    qunsetenv("CORVANE_CORE_LIB");
}

}  // namespace
