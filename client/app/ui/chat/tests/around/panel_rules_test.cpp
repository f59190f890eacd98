// The room panel's, invite sheet's and AI placement dialog's rules, as tables.

#include <gtest/gtest.h>

#include "i18n/tr.h"
#include "ui/chat/config/config_rules.h"
#include "ui/chat/room_panel/panel_rules.h"

namespace vq::chat {
namespace {

struct EnglishTexts {
    AppLang was = currentLang();
    EnglishTexts() { setCurrentLang(AppLang::en); }
    ~EnglishTexts() { setCurrentLang(was); }
};

using namespace panel;

TEST(PanelRules, AvatarsAndCounts) {
    EXPECT_EQ(avatarsShown(6), 4);
    EXPECT_EQ(avatarBoxWidth(avatarsShown(6)), 62);
    EXPECT_EQ(avatarBoxWidth(1), 20);
    EXPECT_EQ(avatarBoxWidth(0), 0);
    EXPECT_EQ(memberCount(2, -1), 2);
    EXPECT_EQ(memberCount(2, 5), 5);
    EXPECT_EQ(memberCount(0, -1), 0);
    const QList<PanelBot> bots = {
        {5, QStringLiteral("a@x"), {}, {}}, {5, {}, {}, {}}, {0, {}, {}, {}}};
    EXPECT_EQ(botCount(bots, {PanelLiveMark{7}}), 2);
    EXPECT_EQ(botCount({{0, {}, {}, {}}, {0, {}, {}, {}}}, {}), 2);
}

TEST(PanelRules, ChipsAndPills) {
    const auto label = [](const QString& e) { return e + QStringLiteral("'s AI"); };
    const QList<PanelLiveMark> marks = {{1, QStringLiteral("a@x"), {}, QStringLiteral("A")},
                                        {2, QStringLiteral("b@x"), {}, QStringLiteral("B")},
                                        {3, QStringLiteral("c@x"), {}, QStringLiteral("C")}};
    const auto chips =
        aiChips(marks, false, 0, {QStringLiteral("A@x "), QStringLiteral("d@x")}, {}, label);
    ASSERT_EQ(chips.size(), 4);  // three live, d idle; a has a mark
    EXPECT_EQ(chips[3].label, QStringLiteral("d@x's AI"));
    const ChipLayout l = chipLayout(chips);
    EXPECT_EQ(l.pills.size(), 2);
    EXPECT_EQ(l.more, 1);
    EXPECT_TRUE(l.box.isEmpty());

    const auto idle = aiChips({}, false, 0, {QStringLiteral("a@x"), QStringLiteral("a@x")},
                              {{9, QStringLiteral("b@x"), {}, {}}}, label);
    EXPECT_EQ(chipLayout(idle).box, QStringLiteral("AI 2"));
    EnglishTexts en;
    const auto pending = aiChips({}, true, 1'000, {}, {}, label);
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending[0].label, QStringLiteral("Collecting replies"));
    EXPECT_EQ(pending[0].since, 1'000);
    EXPECT_TRUE(aiChips({}, false, 0, {}, {}, label).isEmpty());
}

TEST(PanelRules, ElapsedAndFolders) {
    const struct {
        qint64 d;
        const char* want;
    } cases[] = {{0, "0:00"},    {247, "4:07"},  {3'599, "59:59"},
                 {3'600, "60m"}, {4'500, "75m"}, {-1, ""}};
    for (const auto& c : cases) EXPECT_EQ(elapsed(10'000 - c.d, 10'000), QString::fromUtf8(c.want));
    EXPECT_EQ(folderLeaf(QStringLiteral("C:\\x\\Alpha\\")), QStringLiteral("Alpha"));
    EXPECT_EQ(folderLeaf(QStringLiteral("alpha")), QStringLiteral("alpha"));
    EXPECT_FALSE(leafShown(QStringLiteral("C:\\x\\Alpha\\"), QStringLiteral("alpha")));
    EXPECT_FALSE(leafShown(QStringLiteral("C:\\x\\Alpha\\"), QStringLiteral("al-pha")));
    EXPECT_TRUE(leafShown(QStringLiteral("/home/u/Beta"), QStringLiteral("alpha")));
    EXPECT_FALSE(leafShown(QString(), QStringLiteral("alpha")));
    EXPECT_EQ(cleanTitle(QStringLiteral(" a\x01\tb\x7f ")), QStringLiteral("a\tb"));
}

TEST(PanelRules, HostAndBots) {
    EXPECT_TRUE(isRoomHost(5, 5, true, true));
    EXPECT_FALSE(isRoomHost(6, 5, false, false));
    EXPECT_FALSE(isRoomHost(0, 5, true, false));
    EXPECT_TRUE(isRoomHost(0, 5, false, false));
    EXPECT_FALSE(isRoomHost(0, 5, false, true));

    const QList<PanelBot> bots = {{1, QStringLiteral("me@x"), {}, {}},
                                  {2, QString(), {}, {}},
                                  {3, QStringLiteral("gone@x"), {}, {}}};
    EXPECT_EQ(visibleBots(bots, {QStringLiteral("me@x")}, QStringLiteral("me@x")).size(), 2);
    EXPECT_EQ(visibleBots(bots, {}, QStringLiteral("me@x")).size(), 3);
    EXPECT_EQ(visibleBots(bots, {QStringLiteral("me@x")}, QString()).size(), 3);

    // Another account's bot never reads as the viewer's "my AI": it says whose it is and
    // what it runs, as the room's messages badge it.
    const struct {
        const char* source;
        bool own;
        const char* owner;
        const char* device;
        QString badge;
    } badges[] = {
        {"mine", true, "me", "owner-b", aiBadge(QStringLiteral("mine"))},
        {"mine", false, "kim", "owner-b", QStringLiteral("kim · owner-b AI")},
        {"mine", false, "kim", "", QStringLiteral("kim · AI")},
        {"mine", false, "", "owner-b", aiBadge(QStringLiteral("mine"))},
        {"borrow", true, "me", "owner-b", aiBadge(QStringLiteral("borrow"))},
        {"borrow", false, "kim", "owner-b", QStringLiteral("kim · ") + aiBadge("borrow")},
        {"ext", false, "kim", "owner-b", QStringLiteral("kim · ") + aiBadge("ext")},
    };
    for (const auto& b : badges)
        EXPECT_EQ(botAiBadge(QString::fromLatin1(b.source), b.own, QString::fromLatin1(b.owner),
                             QString::fromLatin1(b.device)),
                  b.badge)
            << b.source << " " << b.owner;
}

TEST(PanelRules, Presence) {
    const QList<OwnDevice> own = {{10, QStringLiteral("mini"), QStringLiteral("me@x"), 45},
                                  {11, QString(), QStringLiteral("me@x"), 46},
                                  {12, QString(), QStringLiteral("me@x"), std::nullopt}};
    QMap<qint64, QString> cache{{20, QStringLiteral("online")}};
    EXPECT_EQ(presenceState(5, 5, own, cache), QStringLiteral("online"));
    EXPECT_EQ(presenceState(10, 5, own, cache), QStringLiteral("online"));
    EXPECT_EQ(presenceState(11, 5, own, cache), QStringLiteral("offline"));
    EXPECT_EQ(presenceState(12, 5, own, cache), QStringLiteral("offline"));
    EXPECT_EQ(presenceState(20, 5, own, cache), QStringLiteral("online"));
    EXPECT_EQ(presenceState(21, 5, own, cache), QStringLiteral("checking"));

    const QList<PanelBot> bots = {{5, {}, {}, {}},  {10, {}, {}, {}}, {21, {}, {}, {}},
                                  {21, {}, {}, {}}, {0, {}, {}, {}},  {22, {}, {}, {}}};
    const auto cands = presenceCandidates(bots, 5, own);
    EXPECT_EQ(cands, (QList<qint64>{21, 22}));
    mergePresence(cache, cands, {});
    EXPECT_EQ(cache.value(21), QStringLiteral("unknown"));
    mergePresence(cache, cands, {{22, QStringLiteral("offline")}});
    EXPECT_EQ(cache.value(22), QStringLiteral("offline"));
    EXPECT_EQ(cache.value(21), QStringLiteral("unknown"));

    PresenceGate gate;
    EXPECT_TRUE(gate.mayStart(1'000));
    gate.started();
    EXPECT_FALSE(gate.mayStart(1'000));
    gate.finished(2'000);
    EXPECT_FALSE(gate.mayStart(16'999));
    EXPECT_TRUE(gate.mayStart(17'000));

    const auto add = addableDevices(own, 5, {{10, {}, {}, {}}});
    EXPECT_TRUE(add.isEmpty());  // 10 is a bot, 11 and 12 were not seen lately
    EXPECT_EQ(deviceLabel(QString(), 12), QStringLiteral("device-12"));
}

TEST(InviteRules, Expiry) {
    EnglishTexts en;
    const struct {
        qint64 left;
        const char* want;
    } cases[] = {{61 * 60, "Expires in 1h"},
                 {59 * 60 + 30, "Expires in 59m"},
                 {20, "Expires in 1m"},
                 {0, "Expired"},
                 {-5, "Expired"}};
    for (const auto& c : cases)
        EXPECT_EQ(inviteExpiry(1'000 + c.left, 1'000), QString::fromUtf8(c.want));
}

using namespace config;

TEST(ConfigRules, DeviceListsAndTabs) {
    const QList<ConfigDevice> all = {
        {5, QStringLiteral("me")},
        {6, QStringLiteral("mini"), false, 0, QStringLiteral("100.64.0.6"), 45},
        {7, QString(), false, 0, QStringLiteral("0.0.0.0"), std::nullopt},
        {8, QStringLiteral("phone"), false, 0, {}, 1, false, true},
        {9, QStringLiteral("shared-ai"), true, kAiCapabilityBit, {}, 3},
        {10, QStringLiteral("shared-noai"), true, 4, {}, 3},
        {11, QStringLiteral("via-room"), true, kAiCapabilityBit, {}, 3, false, false, true},
    };
    QList<qint64> mine, pub;
    for (const auto& d : myDevices(all, 5)) mine.append(d.vid);
    for (const auto& d : publicHosts(all, 5)) pub.append(d.vid);
    EXPECT_EQ(mine, (QList<qint64>{6, 7}));
    EXPECT_EQ(pub, (QList<qint64>{9}));

    EXPECT_EQ(startTab(std::nullopt, false, all), HostTab::thisDevice);
    EXPECT_EQ(startTab(9, false, all), HostTab::publicHost);
    EXPECT_EQ(startTab(6, false, all), HostTab::myDevices);
    // A vanished remote device: "My AI devices", the vid kept, no row, Apply inert.
    EXPECT_EQ(startTab(99, true, all), HostTab::myDevices);
    EXPECT_TRUE(applyEnabled(HostTab::myDevices, 99));
    EXPECT_EQ(applyPlan(HostTab::myDevices, 99, all, 5).kind, ApplyPlan::Kind::none);
    EXPECT_FALSE(applyEnabled(HostTab::myDevices, std::nullopt));

    // Switching keeps a pick only where the new tab lists it.
    EXPECT_EQ(pickAfterSwitch(HostTab::thisDevice, 6, all, 5), 6);
    EXPECT_EQ(pickAfterSwitch(HostTab::publicHost, 6, all, 5), std::nullopt);
    EXPECT_EQ(pickAfterSwitch(HostTab::publicHost, 9, all, 5), 9);

    const ApplyPlan unnamed = applyPlan(HostTab::myDevices, 7, all, 5);
    EXPECT_EQ(unnamed.kind, ApplyPlan::Kind::remote);
    EXPECT_EQ(unnamed.name, QStringLiteral("device-7"));
    EXPECT_EQ(unnamed.address, QStringLiteral("100.64.0.7"));
    EXPECT_FALSE(unnamed.borrowed);
    EXPECT_TRUE(applyPlan(HostTab::publicHost, 9, all, 5).borrowed);
    EXPECT_EQ(applyPlan(HostTab::thisDevice, std::nullopt, all, 5).kind, ApplyPlan::Kind::local);

    EnglishTexts en;
    EXPECT_EQ(deviceSubtitle(all[1]), QStringLiteral("100.64.0.6"));
    EXPECT_EQ(deviceSubtitle(all[2]), QStringLiteral("100.64.0.7  · offline"));
    EXPECT_TRUE(deviceOnline(all[1]));
    EXPECT_FALSE(deviceOnline(all[2]));
    EXPECT_EQ(overlayIpv4(0x012345), QStringLiteral("100.65.35.69"));
}

}  // namespace
}  // namespace vq::chat
