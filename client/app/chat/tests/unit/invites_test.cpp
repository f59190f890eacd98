// Room invitations on an injected clock: the record and its file, the list's supersession
// and expiry, the key in a pasted text, and redeeming on the host.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "chat/chat_service.h"
#include "chat/members/invite_record.h"
#include "chat/tests/chat_test_fakes.h"
#include "qt_testutil.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::AppLang;
using vq::test::FakeChatCore;
using vq::test::qtRun;

TEST(RoomInviteRecord, WritesEveryKeyInOrderAndReadsStrictly) {
    RoomInvite i{"r1", "123456", "ab", 10, 20, false, false, true};
    EXPECT_EQ(i.toJson().dump(),
              R"({"roomId":"r1","code":"123456","token":"ab","createdAt":10,"expiresAt":20,)"
              R"("central":false,"used":false,"revoked":true})");
    EXPECT_EQ(RoomInvite::fromJson(i.toJson()), i);
    struct Case {
        const char* json;
        bool reads;
        qint64 expiresAt;
    };
    const Case cases[] = {
        {R"({})", true, 0},
        {R"({"expiresAt":1700000600.9,"code":null})", true, 1700000600},
        {R"({"expiresAt":-3.7})", true, -3},
        {R"({"code":123456})", false, 0},
        {R"({"expiresAt":"600"})", false, 0},
        {R"({"central":"yes"})", false, 0},
        {R"([])", false, 0},
    };
    for (const auto& c : cases) {
        const Json j = Json::parse(c.json);
        if (!c.reads) {
            EXPECT_THROW(RoomInvite::fromJson(j), json::FieldError) << c.json;
            continue;
        }
        EXPECT_EQ(RoomInvite::fromJson(j).expiresAt, c.expiresAt) << c.json;
    }
}

TEST(RoomInviteRecord, ListFileReadsUpToTheFirstBadElementAndIgnoresOtherShapes) {
    InviteList list;
    list.load(R"([{"roomId":"a","code":"1"},{"roomId":"b","code":2},{"roomId":"c"}])");
    ASSERT_EQ(list.items().size(), 1);
    EXPECT_EQ(list.items()[0].roomId, "a");
    for (const char* other : {"{}", "not json", "\"x\"", ""}) {
        list.load(other);
        EXPECT_EQ(list.items().size(), 1) << other;  // left as it was
    }
    list.load("[]");
    EXPECT_TRUE(list.items().isEmpty());
}

TEST(RoomInviteRecord, KeyFromPastedText) {
    const QPair<const char*, const char*> cases[] = {
        {"  https://coord.example/join/12345678  ", "12345678"},
        {"123456", "123456"},
        {" \t ", ""},
        {"https://coord.example/join/", ""},
        {"a/b/ c ", "c"},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(extractInviteKey(text), key) << text;
    EXPECT_TRUE(isCoordinatorToken(QString(64, 'A')));
    EXPECT_FALSE(isCoordinatorToken(QString(48, 'a')));
    EXPECT_TRUE(isCoordinatorCode("01234567"));
    EXPECT_FALSE(isCoordinatorCode("123456"));
}

TEST(RoomInviteRecord, LocalKeysHaveTheirShape) {
    for (int n = 0; n < 50; ++n) {
        const int code = sixDigitCode().toInt();
        EXPECT_GE(code, 100000);
        EXPECT_LE(code, 999999);
        const QString t = inviteToken();
        EXPECT_EQ(t.size(), 48);
        EXPECT_EQ(t, t.toLower());
    }
}

TEST(RoomInviteRecord, LinkByKind) {
    const QString base = "https://coord.example/join/";
    EXPECT_EQ((RoomInvite{"r", "12345678", "", 0, 1, true}).link(base), base + "12345678");
    EXPECT_EQ((RoomInvite{"r", "123456", "abc", 0, 1}).link(base), base + "abc");
    EXPECT_EQ((RoomInvite{"r", "123456", "", 0, 1}).link(base), "");
}

TEST(RoomInviteRecord, TextsInFiveLanguages) {
    EXPECT_EQ(inviteText(InviteText::loginRequired, AppLang::ko), "로그인이 필요합니다.");
    EXPECT_EQ(inviteText(InviteText::codeOk, AppLang::ja), "有効なコードです");
    for (auto which : {InviteText::emptyKey, InviteText::invalidInvite, InviteText::loginRequired,
                       InviteText::noRights, InviteText::hostNotFound, InviteText::codeOk,
                       InviteText::memberWarning}) {
        QSet<QString> seen;
        for (auto lang : {AppLang::ko, AppLang::en, AppLang::zhHans, AppLang::zhHant, AppLang::ja})
            seen.insert(inviteText(which, lang));
        EXPECT_GE(seen.size(), 4);  // the two Chinese forms may agree
    }
}

class HostInvites : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        svc = std::make_unique<ChatService>(time, ChatService::Options{tmp.path()});
        svc->wire(&core, nullptr, nullptr, nullptr);
        ASSERT_TRUE(qtRun(svc->bindAccount(42)));
        room1 = *qtRun(svc->createThreadReturningId("mac", 5, "en", std::nullopt, true, "One"));
        room2 = *qtRun(svc->createThreadReturningId("mac", 5, "en", std::nullopt, true, "Two"));
    }
    QByteArray file() {
        qtRun(svc->settle());
        QFile f(tmp.path() + "/chat/42/room_invites.json");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    FakeChatCore core;
    std::unique_ptr<ChatService> svc;
    QString room1, room2;
};

TEST_F(HostInvites, NewerInvitationSupersedesTheRoomsActiveOne) {
    const RoomInvite first = svc->createInviteLocal(room1);
    const RoomInvite other = svc->createInviteLocal(room2);
    const RoomInvite second = svc->createInviteLocal(room1);
    EXPECT_EQ(svc->activeInvitesLocal(room1), QList<RoomInvite>{second});
    EXPECT_EQ(svc->activeInvitesLocal(room2), QList<RoomInvite>{other});
    EXPECT_FALSE(svc->redeemInviteLocal(first.code, "b@x.test"));
    EXPECT_TRUE(svc->redeemInviteLocal(second.token, "b@x.test"));
    // The list and its file only grow; the file is the list, 0600.
    ASSERT_EQ(svc->invites().items().size(), 3);
    InviteList back;
    back.load(file());
    EXPECT_EQ(back.items(), svc->invites().items());
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() + "/chat/42/room_invites.json").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostInvites, RedeemsByCodeAndTokenUntilTheSecondOfExpiry) {
    const RoomInvite i = svc->createInviteLocal(room1);
    EXPECT_EQ(i.expiresAt - i.createdAt, 600);
    for (const QString& key : {i.code, i.token, i.code}) {
        const auto r = svc->redeemInviteLocal(key, "b@x.test", 77);
        ASSERT_TRUE(r) << key.toStdString();
        EXPECT_EQ(r->first, room1);
        EXPECT_EQ(r->second, "One");
    }
    time.setWallMs((i.expiresAt - 1) * 1000 + 999);
    EXPECT_TRUE(svc->redeemInviteLocal(i.code, ""));
    time.setWallMs(i.expiresAt * 1000);
    EXPECT_FALSE(svc->redeemInviteLocal(i.code, ""));
    EXPECT_FALSE(svc->redeemInviteLocal(i.token, ""));
    EXPECT_TRUE(svc->activeInvitesLocal(room1).isEmpty());
}

TEST_F(HostInvites, MembersAndAccountsFromRedemption) {
    const RoomInvite i = svc->createInviteLocal(room1);
    ASSERT_TRUE(svc->redeemInviteLocal(i.code, " B@x.test ", 77));
    ASSERT_TRUE(svc->redeemInviteLocal(i.code, "b@x.test", 78));
    const auto t = svc->findThread(room1);
    // Case differs: a second entry; the account map is keyed by the lower-case e-mail.
    EXPECT_TRUE(t->members.contains("B@x.test"));
    EXPECT_TRUE(t->members.contains("b@x.test"));
    EXPECT_EQ(t->memberAccounts.count({"b@x.test", 78}), 1);
    EXPECT_EQ(t->memberAccounts.size(), 1);
}

TEST_F(HostInvites, EmptyKeyMatchesNothingAndCentralCodesRedeemLocally) {
    RoomInvite central{room1, "12345678", "", time.nowSecs(), time.nowSecs() + 600, true};
    svc->registerInviteLocal(central);
    EXPECT_FALSE(svc->redeemInviteLocal("", "b@x.test"));
    EXPECT_TRUE(svc->redeemInviteLocal("12345678", "b@x.test"));
    // Without an account the 8-digit code is still redeemed from the host's list.
    core.accountValue.reset();
    EXPECT_EQ(*qtRun(svc->redeemInvite("https://coord.example/join/12345678")), "One");
    EXPECT_EQ(svc->currentThreadId(), room1);
}

TEST_F(HostInvites, RevokeEndsOnlyThatCodeAndSaysWhetherItDid) {
    const RoomInvite i = svc->createInviteLocal(room1);
    EXPECT_FALSE(svc->revokeInviteLocal(room1, "000000"));
    EXPECT_TRUE(svc->revokeInviteLocal(room1, i.code));
    EXPECT_FALSE(svc->revokeInviteLocal(room1, i.code));
    EXPECT_FALSE(svc->redeemInviteLocal(i.code, "b@x.test"));
    EXPECT_TRUE(svc->activeInvitesLocal(room1).isEmpty());
}

}  // namespace
