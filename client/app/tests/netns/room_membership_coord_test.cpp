// Room membership at coord_dev_server with session tokens: what a room's owner may do
// for a member's account, and what a host and a member see of each other.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include "coord_fixture.h"
#include "qt_testutil.h"

namespace {

using Json = nlohmann::ordered_json;
using vq::test::CoordServerFixture;
using vq::test::qtRunProcess;

class MembershipFixture : public CoordServerFixture {
  protected:
    // A session token from the sign-in page and its exchange.
    std::pair<int64_t, std::string> signIn(const QString& email) {
        auto post = qtRunProcess("curl", {"-sS", "-o", "/dev/null", "-w", "%{redirect_url}",
                                          "--cacert", data + "/ca.pem", "--data",
                                          "app_state=s&email=" + QUrl::toPercentEncoding(email),
                                          "https://127.0.0.1:8443/v1/auth/oidc/start/google"});
        QUrlQuery q{QUrl(QString::fromUtf8(post.out))};
        Json ex = admin("POST", "/v1/auth/oidc/exchange",
                        {{"code", q.queryItemValue("code").toStdString()}});
        return {ex["account_id"].get<int64_t>(), ex["session_token"].get<std::string>()};
    }
    // A /v1/membership call with a session token (from a given loopback address of this
    // namespace, else 127.0.0.1); the HTTP status and the answer.
    std::pair<int, Json> member(const std::string& token, const Json& body,
                                const char* from = "127.0.0.1") {
        auto r = qtRunProcess(
            "curl",
            {"-sS", "--interface", from, "-w", "\n%{http_code}", "--cacert", data + "/ca.pem", "-H",
             QString::fromStdString("Authorization: Bearer " + token), "--data-binary",
             QString::fromStdString(body.dump()), "https://127.0.0.1:8443/v1/membership"});
        const QByteArray out = r.out;
        const auto nl = out.lastIndexOf('\n');
        return {out.mid(nl + 1).toInt(), Json::parse(out.left(nl).toStdString(), nullptr, false)};
    }
    Json devices(const std::string& token, int64_t account) {
        auto r = qtRunProcess(
            "curl", {"-sS", "--cacert", data + "/ca.pem", "-H",
                     QString::fromStdString("Authorization: Bearer " + token),
                     QString("https://127.0.0.1:8443/v1/devices?account_id=%1").arg(account)});
        return Json::parse(r.out.toStdString(), nullptr, false);
    }
};

TEST_F(MembershipFixture, OwnerActsForMemberAndHostsSeeGuests) {
    stop();
    start({"--require-token"});
    const auto [a, tokA] = signIn("a@x.test");
    const auto [b, tokB] = signIn("b@x.test");
    const auto [c, tokC] = signIn("c@x.test");
    const int64_t hostA = device(a, std::string(64, 'a'));
    const int64_t devB = device(b, std::string(64, 'b'));

    // B joins R1 by code: a grant of its own, listed as a joined room.
    Json code = member(tokA, {{"kind", "room_invite_create"},
                              {"shared_virtual_id", hostA},
                              {"owner_account_id", a},
                              {"room_id", "R1"},
                              {"code_invite", true}})
                    .second;
    ASSERT_TRUE(code.contains("code")) << code.dump();
    auto redeemed = member(
        tokB,
        {{"kind", "room_invite_redeem_code"}, {"code", code["code"]}, {"grantee_account_id", b}});
    ASSERT_EQ(redeemed.first, 200);
    EXPECT_EQ(redeemed.second["room_id"], "R1");

    // A's bot reach for B in R2: a token A redeems for B.
    Json reach = member(tokA, {{"kind", "room_invite_create"},
                               {"shared_virtual_id", hostA},
                               {"owner_account_id", a},
                               {"room_id", "R2"},
                               {"capabilities", 16}})
                     .second;
    ASSERT_TRUE(reach.contains("token")) << reach.dump();
    struct Case {
        const char* what;
        std::string token;
        Json body;
        int status;
    };
    const std::string reachToken = reach["token"];
    const Case cases[] = {
        {"a stranger redeems A's token for B",
         tokC,
         {{"kind", "room_invite_redeem"}, {"token", reachToken}, {"grantee_account_id", b}},
         401},
        {"A redeems its own token for B",
         tokA,
         {{"kind", "room_invite_redeem"}, {"token", reachToken}, {"grantee_account_id", b}},
         200},
        {"a stranger releases B's grant",
         tokC,
         {{"kind", "room_invite_release"},
          {"shared_virtual_id", hostA},
          {"grantee_account_id", b},
          {"room_id", "R2"}},
         401},
        {"B may not ask for A's device list",
         tokB,
         {{"kind", "room_invite_joined"}, {"grantee_account_id", a}},
         401},
    };
    for (const auto& k : cases) EXPECT_EQ(member(k.token, k.body).first, k.status) << k.what;

    // Joined rooms: R1 (redeemed by B), not R2 (reach redeemed for B by A).
    Json joined = member(tokB, {{"kind", "room_invite_joined"}, {"grantee_account_id", b}}).second;
    ASSERT_EQ(joined["rooms"].size(), 1u) << joined.dump();
    EXPECT_EQ(joined["rooms"][0]["room_id"], "R1");

    // A's list: its host's grants name their rooms, and B's device is listed as a guest.
    Json listA = devices(tokA, a);
    bool sawGuest = false;
    std::set<std::string> rooms;
    for (const auto& d : listA["devices"]) {
        if (d["virtual_id"] == hostA)
            for (const auto& s : d["shares"]) rooms.insert(s["room_id"].get<std::string>());
        if (d["virtual_id"] == devB) {
            sawGuest = true;
            EXPECT_EQ(d["shared_from_account"], b);
            EXPECT_EQ(d["shared_capabilities"], 0);
            EXPECT_EQ(d["shared_origin"], "room");
        }
    }
    EXPECT_TRUE(sawGuest) << listA.dump();
    EXPECT_EQ(rooms, (std::set<std::string>{"R1", "R2"}));

    // A, the device's owner, releases B's grant to R1: B no longer lists it.
    EXPECT_EQ(member(tokA, {{"kind", "room_invite_release"},
                            {"shared_virtual_id", hostA},
                            {"grantee_account_id", b},
                            {"room_id", "R1"}})
                  .first,
              200);
    joined = member(tokB, {{"kind", "room_invite_joined"}, {"grantee_account_id", b}}).second;
    EXPECT_TRUE(joined["rooms"].empty()) << joined.dump();
}

// Guessing 8-digit codes: a client address and an account each fail ten times within the
// code's lifetime, then every try of theirs is refused with 429, a right code too; a
// client and an account that did not guess are not held back.
TEST_F(MembershipFixture, GuessingCodesIsBoundedPerClientAndAccount) {
    stop();
    start({"--require-token"});
    const auto [a, tokA] = signIn("a@x.test");
    const auto [b, tokB] = signIn("b@x.test");
    const auto [c, tokC] = signIn("c@x.test");
    const int64_t hostA = device(a, std::string(64, 'a'));
    const std::string right = member(tokA, {{"kind", "room_invite_create"},
                                            {"shared_virtual_id", hostA},
                                            {"owner_account_id", a},
                                            {"room_id", "R1"},
                                            {"code_invite", true}})
                                  .second["code"];
    const auto redeem = [&](const char* from, const std::string& token, int64_t account,
                            const std::string& code) {
        return member(token,
                      {{"kind", "room_invite_redeem_code"},
                       {"code", code},
                       {"grantee_account_id", account}},
                      from)
            .first;
    };
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(redeem("127.0.0.1", tokB, b, std::to_string(10000000 + i)), 200) << i;
    EXPECT_EQ(redeem("127.0.0.1", tokB, b, "10000099"), 429);
    EXPECT_EQ(redeem("127.0.0.1", tokC, c, right), 429);  // this client guessed
    EXPECT_EQ(redeem("127.0.0.3", tokB, b, right), 429);  // this account guessed
    EXPECT_EQ(redeem("127.0.0.2", tokC, c, right), 200);  // neither did
}

}  // namespace
