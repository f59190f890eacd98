// Who may answer a room's AI exchange or beat for whom: the body's e-mail and vid against
// what the connection proves, and the bodies as the routes read them.
#include <gtest/gtest.h>

#include "room_host/coop_routes.h"

namespace {

using namespace vq::app;

TEST(CoopSender, TheBodyNamesOnlyWhatTheCallerProves) {
    const QList<RoomBot> bots{RoomBot{17, "owner@x.test", "mac-b", "mine"},
                              RoomBot{30, "mia@y.test", "mia-pc", "mine"},
                              RoomBot{31, "", "spare", "mine"}};
    const QString host = "Owner@X.test";
    const SenderProof ownDevice{17, {"owner@x.test"}};
    const SenderProof loopback{16, {"owner@x.test"}};
    const SenderProof mia{30, {"mia@y.test"}};
    const SenderProof stranger{40, {}};
    struct Case {
        const char* name;
        SenderProof proof;
        const char* email;
        qint64 vid;
        bool ok;
    } cases[] = {
        {"own device as itself", ownDevice, "owner@x.test", 17, true},
        {"own device, e-mail in other case", ownDevice, " OWNER@x.test ", 0, true},
        {"loopback for an own bot", loopback, "", 17, true},
        {"loopback for a bot without owner", loopback, "", 31, true},
        {"another account's member as herself", mia, "mia@y.test", 0, true},
        {"another account's member with her bot", mia, "mia@y.test", 30, true},
        {"member names the host's e-mail", mia, "owner@x.test", 0, false},
        {"member names the host's bot", mia, "", 17, false},
        {"member names an ownerless bot", mia, "", 31, false},
        {"own device forges a member", ownDevice, "mia@y.test", 0, false},
        {"own device names another account's bot", ownDevice, "", 30, false},
        {"vid of no bot", loopback, "", 99, false},
        {"stranger with any e-mail", stranger, "x@z.test", 0, false},
        {"stranger without claims", stranger, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = checkAiSender(c.proof, QString::fromUtf8(c.email), c.vid, bots, host,
                                       "not a room participant");
        EXPECT_EQ(!got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(*got, "not a room participant");
        }
    }
}

// The bodies as the host's routes read them.
room_api::AiResponse readAiResponseBody(const char* body) {
    return room_api::AiResponse::fromRequest({"POST", "/airesponse", "id=r1", body});
}
room_api::BotReply readBotReplyBody(const char* body) {
    return room_api::BotReply::fromRequest({"POST", "/botreply", "id=r1", body});
}

TEST(CoopSender, BodiesReadWithTheirDefaults) {
    const room_api::AiResponse empty = readAiResponseBody("  ");
    EXPECT_EQ(empty.kind, "ai_query");
    EXPECT_TRUE(empty.final);
    EXPECT_FALSE(empty.declined);
    const room_api::AiResponse b = readAiResponseBody(
        R"({"qid":"q","email":"a@b","vid":17.9,"text":"t","declined":true,"kind":"ai_order","final":false})");
    EXPECT_EQ(b.vid, 17);
    EXPECT_TRUE(b.declined);
    EXPECT_FALSE(b.final);
    EXPECT_EQ(readAiResponseBody(R"({"vid":-3,"final":"no"})").vid, 0);
    EXPECT_TRUE(readAiResponseBody(R"({"final":"no"})").final);
    EXPECT_THROW(readAiResponseBody("[1]"), std::runtime_error);
    EXPECT_THROW(readAiResponseBody("{"), std::runtime_error);

    const room_api::BotReply beat = readBotReplyBody(R"({"live":false,"order":"q","lvid":9})");
    EXPECT_TRUE(beat.beat);
    EXPECT_FALSE(beat.live);
    EXPECT_EQ(beat.lvid, 9);
    const room_api::BotReply turn =
        readBotReplyBody(R"({"cid":"c","actions":[{"tool":"Bash","detail":"ls"},{"tool":3}]})");
    EXPECT_FALSE(turn.beat);
    EXPECT_EQ(turn.actions.size(), 1);
}

}  // namespace
