// The coordination client against coord_dev_server over TLS, in this test's private
// network namespace.
#include <gtest/gtest.h>
#include <sodium.h>

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QTcpSocket>
#include <QUrlQuery>

#include <filesystem>
#include <fstream>
#include <memory>

#include "coord_fixture.h"
#include "core/coordinator_client.h"
#include "qt_testutil.h"
#include "testutil.h"
#include "vq/common/hex.h"

namespace {

namespace co = vq::app::coordinator;
using Json = nlohmann::ordered_json;
using vq::test::qtRun;
using vq::test::qtRunProcess;
using vq::test::qtWaitFor;

using vq::test::CoordServerFixture;

const std::string kKeyA(64, 'a'), kKeyB(64, 'b'), kZeros(64, '0');

TEST_F(CoordServerFixture, EdgeCases) {
    int64_t owner = account("owner@x.test");
    int64_t guest = account("guest@x.test");
    Json v6 = Json::array();
    for (int i = 0; i < 16; ++i) v6.push_back(i == 15 ? 1 : 0);
    int64_t d1 = device(owner, kKeyA,
                        {{"candidates", Json::array({{{"addr", {10, 0, 0, 5}}, {"port", 51820}},
                                                     {{"addr", v6}, {"port", 51820}}})},
                         {"relay_role", 1}});
    int64_t d2 = device(owner, kZeros, {{"os_info", "iOS 17.2"}, {"relay_role", 1}});
    int64_t g1 = device(guest, kKeyB);

    auto mine = qtRun(coord.fetchDevices(owner));
    ASSERT_TRUE(mine && *mine);
    ASSERT_EQ((*mine)->size(), 2);
    const auto& a = (**mine)[0];
    const auto& b = (**mine)[1];
    EXPECT_EQ(a.endpoints, QStringList({"10.0.0.5:51820"}));  // the IPv6 candidate is dropped
    EXPECT_EQ(a.ipv4, QString::fromStdString("100.64.0." + std::to_string(d1)));
    EXPECT_TRUE(a.canBeExitNode());
    EXPECT_FALSE(b.hasWgKey());
    EXPECT_TRUE(b.isMobileDevice() && b.isIOSDevice());
    EXPECT_FALSE(b.canBeExitNode());
    auto allow = co::relayAllowlistFromDevices(**mine);
    EXPECT_EQ(allow.own, QStringList({QString::fromStdString(kKeyA)}));

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* method;
        std::string target;  // the request's target, or "" to skip
        std::string body;    // the body text, or "" to skip
    };
    QList<qint64> seventy;
    for (int i = 1; i <= 70; ++i) seventy << i;
    std::string first64;
    for (int i = 1; i <= 64; ++i) first64 += (i > 1 ? "," : "") + std::to_string(i);
    const Case cases[] = {
        {"presence asks for the first 64",
         [&] { qtRun(coord.fetchRoomPresence(owner, " r 1 ", seventy)); }, "GET",
         "/v1/presence?room_id=r%201&account_id=" + std::to_string(owner) +
             "&virtual_id=" + first64,
         ""},
        {"presence drops zero and repeats",
         [&] {
             qtRun(coord.fetchRoomPresence(owner, "r", {0, 5, 5}));
         },
         "GET", "/v1/presence?room_id=r&account_id=" + std::to_string(owner) + "&virtual_id=5", ""},
        {"token without capabilities",
         [&] { qtRun(coord.issueRoomInviteToken(0, d1, owner, "room1")); }, "POST", "",
         R"({"kind":"room_invite_create","shared_virtual_id":)" + std::to_string(d1) +
             R"(,"owner_account_id":)" + std::to_string(owner) +
             R"(,"room_id":"room1","single_use":true,"expires_at":0})"},
        {"release without room", [&] { qtRun(coord.releaseRoomInviteGrant(guest, d1, "")); },
         "POST", "",
         R"({"kind":"room_invite_release","shared_virtual_id":)" + std::to_string(d1) +
             R"(,"grantee_account_id":)" + std::to_string(guest) + "}"},
        {"presence without serving", [&] { qtRun(coord.reportPresence(false, d1)); }, "POST", "",
         R"({"virtual_id":)" + std::to_string(d1) + "}"},
        {"presence serving", [&] { qtRun(coord.reportPresence(true, d1)); }, "POST", "",
         R"({"virtual_id":)" + std::to_string(d1) + R"(,"ai_host_serving":true})"},
        {"metadata", [&] { qtRun(coord.updateDeviceMetadata("mac", "macOS", d1)); }, "PATCH", "",
         R"({"virtual_id":)" + std::to_string(d1) + R"(,"device_name":"mac","os_info":"macOS"})"},
        {"relay serving order",
         [&] {
             qtRun(coord.reportRelayServing({owner, "fp", 3, 443, "k", "s", d1}));
         },
         "POST", "",
         R"({"account_id":)" + std::to_string(owner) + R"(,"virtual_id":)" + std::to_string(d1) +
             R"(,"cert_fp":"fp","external_port":443,"identity_public_key":"k","counter":3,"signature":"s"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        admin("DELETE", "/dev/requests");
        c.call();
        auto log = requests();
        ASSERT_EQ(log.size(), 1);
        EXPECT_EQ(log[0]["method"], c.method);
        if (!c.target.empty()) {
            EXPECT_EQ(log[0]["target"], c.target);
        }
        if (!c.body.empty()) {
            EXPECT_EQ(log[0]["body"], c.body);
        }
        EXPECT_EQ(log[0]["authorization"], "");
    }
    // No request at all for an empty room id or no usable vid.
    admin("DELETE", "/dev/requests");
    EXPECT_TRUE(qtRun(coord.fetchRoomPresence(owner, "  ", {1}))->value().isEmpty());
    EXPECT_TRUE(qtRun(coord.fetchRoomPresence(owner, "r", {0}))->value().isEmpty());
    EXPECT_FALSE(qtRun(coord.fetchJoinedRooms(0))->has_value());
    EXPECT_TRUE(requests().isEmpty());

    // Presence states from last-seen ages.
    admin("POST", "/dev/last-seen", {{"virtual_id", d1}, {"age_secs", 10}});
    admin("POST", "/dev/last-seen", {{"virtual_id", d2}, {"age_secs", 46}});
    auto states = qtRun(coord.fetchRoomPresence(owner, "r", {d1, d2}));
    ASSERT_TRUE(states && *states);
    EXPECT_EQ((*states)->value(d1), "online");
    EXPECT_EQ((*states)->value(d2), "offline");

    // An invitation: the guest's devices become the owner device's peers and shares.
    auto token = qtRun(coord.issueRoomInviteToken(16, d1, owner, "room1"));
    ASSERT_TRUE(token && *token);
    EXPECT_EQ((*token)->size(), 64);
    auto redeemed = qtRun(coord.redeemRoomInviteToken(guest, **token));
    ASSERT_TRUE(redeemed && *redeemed);
    EXPECT_EQ((*redeemed)->sharedVirtualId, d1);
    EXPECT_EQ((*redeemed)->ownerAccount, owner);
    EXPECT_FALSE(qtRun(coord.redeemRoomInviteToken(guest, **token))->has_value());  // single use
    auto guestView = qtRun(coord.fetchDevices(guest));
    ASSERT_TRUE(guestView && *guestView);
    ASSERT_EQ((*guestView)->size(), 2);
    const auto& shared = (**guestView)[1];
    EXPECT_EQ(shared.virtualId, d1);
    EXPECT_TRUE(shared.reachViaRoom());
    EXPECT_EQ(shared.sharedFromEmail, "owner@x.test");
    EXPECT_EQ(shared.sharedCapabilities, 16);
    auto ownerView = qtRun(coord.fetchDevices(owner));
    const auto& d1View = (**ownerView)[0];
    ASSERT_EQ(d1View.shares.size(), 1);
    EXPECT_EQ(d1View.shares[0].granteeAccountId, guest);
    EXPECT_EQ(d1View.shares[0].granteeIpv4,
              QString::fromStdString("100.64.0." + std::to_string(g1)));
    ASSERT_EQ(d1View.crossMeshPeers.size(), 1);
    EXPECT_EQ(d1View.crossMeshPeers[0].origin, "room");
    auto joined = qtRun(coord.fetchJoinedRooms(guest));
    ASSERT_TRUE(joined && *joined);
    ASSERT_EQ((*joined)->size(), 1);
    EXPECT_EQ((*joined)->at(0).roomId, "room1");
    EXPECT_TRUE(qtRun(coord.releaseRoomInviteGrant(guest, d1, "room1"))->has_value());
    EXPECT_EQ((*qtRun(coord.fetchDevices(guest)))->size(), 1);

    // A share token (capability 1) makes "share" peers, which the relay allowlist grants.
    auto shareToken = qtRun(coord.issueRoomInviteToken(1, d1, owner, "share1"));
    ASSERT_TRUE(qtRun(coord.redeemRoomInviteToken(guest, **shareToken))->has_value());
    auto withShare = qtRun(coord.fetchDevices(owner));
    auto grants = co::relayAllowlistFromDevices(**withShare).grants;
    ASSERT_EQ(grants.size(), 1);
    EXPECT_EQ(grants[0].deviceKey, QString::fromStdString(kKeyA));
    EXPECT_EQ(grants[0].peerKeys, QStringList({QString::fromStdString(kKeyB)}));

    // Codes: 8 digits, redeemable until revoked.
    auto code = qtRun(coord.issueRoomInviteCode(d1, owner, "room2"));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ((*code)->code.size(), 8);
    EXPECT_NEAR(double((*code)->expiresAt), double(QDateTime::currentSecsSinceEpoch() + 600), 5);
    EXPECT_TRUE(qtRun(coord.redeemRoomInviteCode((*code)->code, guest))->has_value());
    EXPECT_TRUE(qtRun(coord.revokeRoomInviteCode((*code)->code, owner))->has_value());
    EXPECT_FALSE(qtRun(coord.redeemRoomInviteCode((*code)->code, guest))->has_value());

    // The account's AI host.
    QStringList lines;
    EXPECT_TRUE(qtRun(coord.setAccountAiHost(owner, d1, [&](const QString& l) {
                    lines << l;
                }))->has_value());
    EXPECT_EQ(
        lines,
        QStringList(
            {QStringLiteral("ai-host PUT -> 200 account=%1 vid=%2 ok=true").arg(owner).arg(d1)}));
    EXPECT_EQ(qtRun(coord.fetchAccountAiHost(owner))->value_or(-1), d1);
    EXPECT_TRUE((**qtRun(coord.fetchDevices(owner)))[0].aiHost);

    // Relay pool: seeded UDP relays; none for an unreachable server below.
    admin("POST", "/dev/relays",
          {{"address", "10.9.9.9:3478"}, {"transport_mode", 0}, {"cert_fp", ""}});
    auto pool = qtRun(coord.fetchRelayPool(owner, d1));
    ASSERT_TRUE(pool && *pool);
    ASSERT_EQ((*pool)->size(), 1);
    EXPECT_EQ((*pool)->at(0).address, "10.9.9.9:3478");

    auto oidc = qtRun(coord.fetchOidcConfig());
    ASSERT_TRUE(oidc);
    ASSERT_TRUE(oidc->has_value());
    EXPECT_TRUE((*oidc)->providers.contains("google"));
    EXPECT_FALSE((*oidc)->providers.contains("apple"));
    EXPECT_EQ((*oidc)->loginBase, "https://127.0.0.1:8443");
}

TEST_F(CoordServerFixture, WithoutTheCaEveryCallIsNeutral) {
    int64_t acc = account("a@x.test");
    device(acc, kKeyA);
    qunsetenv("CORVANE_COORD_CA");
    coord.reset();
    auto devices = qtRun(coord.fetchDevices(acc));
    ASSERT_TRUE(devices);
    EXPECT_FALSE(devices->has_value());
    EXPECT_FALSE(qtRun(coord.reportPresence(false, 1))->has_value());
    EXPECT_TRUE(requests().isEmpty());  // nothing got past the handshake
}

TEST_F(CoordServerFixture, ResetEndsHeldRequestsNeutral) {
    int64_t acc = account("a@x.test");
    admin("POST", "/dev/failures", {{"count", 2}, {"hold", true}});
    std::optional<co::Result<QList<co::RemoteDevice>>> r1, r2;
    auto run = [](co::CoordinatorClient* c, int64_t a,
                  std::optional<co::Result<QList<co::RemoteDevice>>>* out) -> QCoro::Task<> {
        *out = co_await c->fetchDevices(a);
    };
    auto t1 = run(&coord, acc, &r1);
    auto t2 = run(&coord, acc, &r2);
    ASSERT_TRUE(qtWaitFor([&] { return requests().size() == 2; }));
    EXPECT_FALSE(r1 || r2);
    coord.reset();
    ASSERT_TRUE(qtWaitFor([&] { return r1 && r2; }, 2000));
    EXPECT_FALSE(r1->has_value());
    EXPECT_FALSE(r2->has_value());
    EXPECT_EQ(r1->error().kind, co::FailureKind::Network);
    admin("POST", "/dev/release");
    // The next request gets a fresh client.
    EXPECT_TRUE(qtRun(coord.fetchDevices(acc))->has_value());
}

// An answer trickled a byte at a time ends at its request's deadline, as a failure of
// its own that says so: a request in flight beside it goes on, and so do the next ones.
TEST_F(CoordServerFixture, ATrickledAnswerEndsAtItsDeadlineAlone) {
    using namespace std::chrono_literals;
    int64_t acc = account("a@x.test");
    const int64_t vid = device(acc, kKeyA);
    for (int i = 0; i < 4; ++i) device(acc, std::string(64, char('b' + i)));
    // Both lists come at 100 ms a byte: well over a minute each.
    admin("POST", "/dev/failures", {{"count", 2}, {"trickle_ms", 100}, {"path", "/v1/devices"}});
    auto trickling = [&] { return admin("GET", "/dev/trickling")["open"].get<int>(); };
    using Devices = co::Result<QList<co::RemoteDevice>>;
    std::optional<Devices> held, slow;
    auto run = [](co::CoordinatorClient* c, int64_t a,
                  std::optional<Devices>* out) -> QCoro::Task<> {
        *out = co_await c->fetchDevices(a);
    };
    coord.setRequestDeadline(1h);
    auto t1 = run(&coord, acc, &held);
    ASSERT_TRUE(qtWaitFor([&] { return trickling() == 1; }));
    coord.setRequestDeadline(1s);
    auto t2 = run(&coord, acc, &slow);
    ASSERT_TRUE(qtWaitFor([&] { return slow.has_value(); }, 60000));
    ASSERT_FALSE(slow->has_value());
    EXPECT_EQ(slow->error().kind, co::FailureKind::TimedOut);
    EXPECT_TRUE(co::unanswered(slow->error()));
    EXPECT_EQ(co::toString(slow->error()),
              "coordination answer to GET /v1/devices not finished within 1 s — aborted");
    // The first is still being answered: the second's end did not take it along.
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(trickling(), 1);
    coord.setRequestDeadline(co::kRequestDeadline);
    auto presence = qtRun(coord.reportPresence(false, vid));
    ASSERT_TRUE(presence);
    EXPECT_TRUE(presence->has_value()) << "the next request is answered beside it";
    EXPECT_FALSE(held.has_value());
    coord.reset();
    ASSERT_TRUE(qtWaitFor([&] { return held.has_value(); }));
    EXPECT_EQ((*held).error().kind, co::FailureKind::Network);
}

// The threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.starts_with(prefix) ? 1 : 0;
    }
    return n;
}

// A client that goes takes its network thread (and the TLS state the thread holds) with
// it, without a later turn of the event loop: at the application's end none comes.
TEST_F(CoordServerFixture, AClientThatGoesTakesItsNetworkThreadWithIt) {
    const std::string thread = "QNetworkAccessM";  // Qt's name, cut to 15 characters
    const int before = threadsNamed(thread);
    int64_t acc = account("a@x.test");
    auto client = std::make_unique<co::CoordinatorClient>(time);
    ASSERT_TRUE(qtRun(client->fetchDevices(acc))->has_value());
    ASSERT_EQ(threadsNamed(thread), before + 1);
    client.reset();
    // The thread's own exit (its TLS clean-up) follows Qt's join by a little: polled
    // without turning the event loop.
    EXPECT_TRUE(vq::test::wait_until([&] { return threadsNamed(thread) == before; }));
}

TEST_F(CoordServerFixture, OidcConfigTriesThreeTimesWithInjectedWaits) {
    admin("POST", "/dev/failures", {{"count", 3}, {"status", 500}});
    admin("DELETE", "/dev/requests");
    auto c = qtRun(coord.fetchOidcConfig());
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->has_value());
    EXPECT_EQ(c->error().kind, co::FailureKind::Status);
    EXPECT_EQ(c->error().message, "OIDC providers HTTP 500");
    EXPECT_EQ(requests().size(), 3);
    EXPECT_EQ(time.sleeps, (QList<qint64>{2000, 5000}));
}

TEST_F(CoordServerFixture, TokensFromSignInAndWrongOnesRefused) {
    stop();
    start({"--require-token"});
    int64_t other = account("other@x.test");
    // The sign-in page's form: the e-mail's first sign-in makes its account.
    auto page = qtRunProcess(
        "curl", {"-sS", "--cacert", data + "/ca.pem",
                 "https://127.0.0.1:8443/v1/auth/oidc/start/google?app=1&app_state=n1"});
    EXPECT_TRUE(page.out.contains("name=\"email\""));
    auto post = qtRunProcess("curl", {"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", "--cacert",
                                      data + "/ca.pem", "--data", "app_state=n1&email=Me%40x.test",
                                      "https://127.0.0.1:8443/v1/auth/oidc/start/google"});
    QUrl link(QString::fromUtf8(post.out));
    ASSERT_EQ(link.scheme(), "corvane") << post.out.toStdString();
    EXPECT_EQ(link.host(), "oauth");
    EXPECT_EQ(link.path(), "/done");
    QUrlQuery q(link);
    EXPECT_EQ(q.queryItemValue("app_state"), "n1");
    EXPECT_EQ(q.queryItemValue("email", QUrl::FullyDecoded), "me@x.test");
    int64_t mine = q.queryItemValue("account_id").toLongLong();
    ASSERT_GT(mine, 0);
    Json ex =
        admin("POST", "/v1/auth/oidc/exchange", {{"code", q.queryItemValue("code").toStdString()}});
    ASSERT_EQ(ex["ok"], true) << ex.dump();
    EXPECT_EQ(ex["account_id"], mine);
    EXPECT_EQ(admin("POST", "/v1/auth/oidc/exchange",
                    {{"code", q.queryItemValue("code").toStdString()}})["ok"],
              false);  // one time only
    auto bad = qtRunProcess("curl", {"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", "--cacert",
                                     data + "/ca.pem", "--data", "app_state=n2&email=nope",
                                     "https://127.0.0.1:8443/v1/auth/oidc/start/google"});
    EXPECT_TRUE(bad.out.endsWith("app_state=n2&error=email_unverified")) << bad.out.toStdString();

    EXPECT_FALSE(qtRun(coord.fetchDevices(mine))->has_value());  // no token
    coord.setSessionToken(QString::fromStdString(ex["session_token"].get<std::string>()));
    EXPECT_TRUE(qtRun(coord.fetchDevices(mine))->has_value());
    EXPECT_FALSE(qtRun(coord.fetchDevices(other))->has_value());  // another account
    coord.setSessionToken(QString(64, 'f'));
    EXPECT_FALSE(qtRun(coord.fetchDevices(mine))->has_value());  // unknown token
    auto log = requests();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last()["authorization"], "Bearer " + std::string(64, 'f'));
}

TEST_F(CoordServerFixture, DevicesSurviveARestart) {
    int64_t acc = account("a@x.test");
    int64_t vid = device(acc, kKeyA, {{"device_name", "box"}});
    stop();
    start();
    coord.reset();
    auto devices = qtRun(coord.fetchDevices(acc));
    ASSERT_TRUE(devices && *devices);
    ASSERT_EQ((*devices)->size(), 1);
    EXPECT_EQ((*devices)->at(0).virtualId, vid);
    EXPECT_EQ((*devices)->at(0).deviceName, "box");
}

// Registration signed by the device identity, and the relay-serving proof.
TEST_F(CoordServerFixture, SignedRegistrationAndRelayServing) {
    ASSERT_GE(sodium_init(), 0);
    int64_t acc = account("a@x.test");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string pkHex = vq::to_hex(std::span<const uint8_t>(pk, sizeof pk));
    auto sign = [&](const std::string& text) {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                             text.size(), sk);
        return vq::to_hex(std::span<const uint8_t>(sig, sizeof sig));
    };
    auto body = [&](int64_t account, int64_t signedAt, std::optional<int64_t> update) {
        Json b;
        b["account_id"] = account;
        b["owner_ref"] = 1001;
        b["candidates"] =
            Json::array({{{"addr_type", 0}, {"port", 51820}, {"addr", {10, 0, 0, 5}}}});
        b["reachability_grade"] = 2;
        b["relay_role"] = 0;
        b["wg_public_key_hex"] = kKeyA;
        if (update) b["update_virtual_id"] = *update;
        b["identity_public_key"] = pkHex;
        b["signed_at"] = signedAt;
        return b.dump();
    };
    auto post = [&](const std::string& text, const std::string& sig) {
        auto r = qtRunProcess(
            "curl", {"-sS", "--cacert", data + "/ca.pem", "-H",
                     "X-Corvane-Signature: " + QString::fromStdString(sig), "--data-binary",
                     QString::fromStdString(text), "https://127.0.0.1:8443/v1/devices/register"});
        return Json::parse(r.out.toStdString(), nullptr, false);
    };
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    std::string good = body(acc, now, std::nullopt);
    std::string tampered = good;
    tampered.replace(tampered.find("51820"), 5, "51821");
    struct Case {
        const char* what;
        std::string text, sig;
    };
    const Case refused[] = {
        {"tampered body", tampered, sign(good)},
        {"signed_at 301 s old", body(acc, now - 301, std::nullopt),
         sign(body(acc, now - 301, std::nullopt))},
        {"unknown account", body(999, now, std::nullopt), sign(body(999, now, std::nullopt))},
        {"no signature", good, ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Json r = post(c.text, c.sig);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["status"], "rejected");
        EXPECT_TRUE(r["error"].is_string());
    }
    Json first = post(good, sign(good));
    ASSERT_EQ(first["ok"], true) << first.dump();
    int64_t vid = first["virtual_id"].get<int64_t>();
    EXPECT_GT(vid, 0);
    EXPECT_EQ(first["account_id"], acc);
    Json again = post(good, sign(good));
    EXPECT_EQ(again["virtual_id"], 0);  // known identity, no update asked
    std::string update = body(acc, now, vid);
    EXPECT_EQ(post(update, sign(update))["virtual_id"], vid);

    // Relay serving: a rising counter signed by the identity lists the device as a
    // mode-1 relay for the account's other devices.
    int64_t other = device(acc, kKeyB);
    auto proof = [&](int64_t counter, bool goodSig) {
        std::string text = "relay-serving|" + std::to_string(acc) + "|" + std::to_string(vid) +
                           "|fp1|4443|" + std::to_string(counter);
        return co::RelayServingProof{acc,
                                     "fp1",
                                     counter,
                                     4443,
                                     QString::fromStdString(pkHex),
                                     QString::fromStdString(sign(goodSig ? text : text + "x")),
                                     vid};
    };
    EXPECT_FALSE(qtRun(coord.reportRelayServing(proof(1, false)))->has_value());
    EXPECT_TRUE(qtRun(coord.reportRelayServing(proof(1, true)))->has_value());
    EXPECT_FALSE(qtRun(coord.reportRelayServing(proof(1, true)))->has_value());  // old counter
    EXPECT_TRUE(qtRun(coord.reportRelayServing(proof(2, true)))->has_value());
    auto pool = qtRun(coord.fetchRelayPool(acc, other));
    ASSERT_TRUE(pool && *pool);
    ASSERT_EQ((*pool)->size(), 1);
    EXPECT_EQ((*pool)->at(0).address, "127.0.0.1:4443");
    EXPECT_EQ((*pool)->at(0).transportMode, 1);
    EXPECT_EQ((*pool)->at(0).certFp, "fp1");
    EXPECT_TRUE((*qtRun(coord.fetchRelayPool(acc, vid)))->isEmpty());  // not its own relay
}

// The admin API answers loopback callers only: a caller in another namespace is refused.
TEST_F(CoordServerFixture, AdminRefusedFromAnotherNamespace) {
    QProcess holder;  // keeps a second network namespace alive
    holder.start("unshare", {"-n", "sleep", "120"});
    ASSERT_TRUE(holder.waitForStarted());
    const QString pid = QString::number(holder.processId());
    auto sh = [&](const QString& cmd) { return qtRunProcess("sh", {"-c", cmd}).code; };
    ASSERT_TRUE(qtWaitFor([&] {
        return sh("readlink /proc/" + pid +
                  "/ns/net | grep -qv \"$(readlink /proc/self/ns/net)\"") == 0;
    }));
    // The pair is this test's own set-up, not the server's: it once failed on a loaded
    // machine, so it is tried again before it counts, and then says what ip answered.
    const QString pair = "ip link add vqc0 type veth peer name vqc1 && ip link set vqc1 netns " +
                         pid + " && ip addr add 10.77.0.1/24 dev vqc0 && ip link set vqc0 up && " +
                         "nsenter -t " + pid +
                         " -n sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev vqc1 && " +
                         "ip link set vqc1 up'";
    vq::test::ProcResult pairing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        pairing = qtRunProcess("sh", {"-c", pair});
        if (pairing.code == 0) break;
        sh("ip link del vqc0 2>/dev/null; nsenter -t " + pid + " -n ip link del vqc1 2>/dev/null");
    }
    ASSERT_EQ(pairing.code, 0) << "lab: the second namespace's link: " << pairing.err.toStdString();
    stop();
    start({"--listen", "127.0.0.1:8443", "--listen", "10.77.0.1:8443"});
    auto from = [&](const QString& path) {
        auto r = qtRunProcess(
            "nsenter", {"-t", pid, "-n", "curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                        "--cacert", data + "/ca.pem", "https://10.77.0.1:8443" + path});
        return r.out;
    };
    EXPECT_EQ(from("/dev/requests"), "403");
    EXPECT_EQ(from("/v1/auth/oidc/providers"), "200");
    EXPECT_FALSE(admin("GET", "/dev/requests").is_discarded());  // loopback is served
    holder.kill();
    holder.waitForFinished();
    sh("ip link del vqc0");
}

}  // namespace
