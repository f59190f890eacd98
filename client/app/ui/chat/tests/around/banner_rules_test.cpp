// The host banner's choice and texts, the "last seen" suffix, as tables.

#include <gtest/gtest.h>

#include "i18n/tr.h"
#include "ui/chat/banners/banner_rules.h"

namespace vq::chat::banners {
namespace {

constexpr qint64 kNowMs = 1'741'359'600'000;

struct LangGuard {
    AppLang was = currentLang();
    explicit LangGuard(AppLang l) { setCurrentLang(l); }
    ~LangGuard() { setCurrentLang(was); }
};

TEST(LastSeenSuffix, WholeDivisions) {
    LangGuard en(AppLang::en);
    const struct {
        std::optional<qint64> secs;
        const char* want;
    } cases[] = {
        {std::nullopt, ""},
        {46, " · last seen just now"},
        {89, " · last seen just now"},
        {90, " · last seen 1m ago"},
        {3'599, " · last seen 59m ago"},
        {3'600, " · last seen 1h ago"},
        {86'399, " · last seen 23h ago"},
        {90'000, " · last seen 1d ago"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastSeenSuffix(c.secs), QString::fromUtf8(c.want)) << (c.secs ? *c.secs : -1);
    }
    LangGuard ko(AppLang::ko);
    EXPECT_EQ(lastSeenSuffix(3'600), QStringLiteral(" · 마지막 접속 1시간 전"));
}

HostBannerInputs remote(std::optional<qint64> age) {
    HostBannerInputs in;
    in.remoteHost = true;
    in.hostDeviceKnown = true;
    in.hostDeviceName = QStringLiteral("studio");
    in.hostLastSeenAge = age;
    in.remoteHostLabel = QStringLiteral("label");
    return in;
}

TEST(HostBanner, RemoteHostAgeBoundary) {
    LangGuard en(AppLang::en);
    const struct {
        std::optional<qint64> age;
        bool offline;
    } cases[] = {{45, false}, {46, true}, {std::nullopt, true}, {0, false}};
    for (const auto& c : cases) {
        const HostBanner b = hostBanner(remote(c.age), kNowMs);
        EXPECT_EQ(b.kind == HostBannerKind::remote, c.offline);
        if (c.offline) {
            EXPECT_TRUE(b.title.startsWith(QStringLiteral("AI host \"studio\" is offline")));
            EXPECT_TRUE(b.offlineIcon);
        }
    }
    // An unknown device takes the remote label, and its age does not count.
    HostBannerInputs unknown = remote(std::nullopt);
    unknown.hostDeviceKnown = false;
    unknown.remoteReachable = false;
    EXPECT_EQ(hostBanner(unknown, kNowMs).title, QStringLiteral("Can't reach AI host \"label\""));
}

TEST(HostBanner, QueueLines) {
    LangGuard en(AppLang::en);
    HostBannerInputs down = remote(10);
    down.remoteReachable = false;
    HostBanner b = hostBanner(down, kNowMs);
    EXPECT_EQ(b.kind, HostBannerKind::remote);
    EXPECT_TRUE(b.queueLine.isEmpty());
    EXPECT_TRUE(b.body.contains(QStringLiteral("Sync this chat to my own other devices")));
    down.borrowed = true;
    EXPECT_TRUE(
        hostBanner(down, kNowMs).body.contains(QStringLiteral("shared AI isn't answering")));
    down.queued = 3;
    EXPECT_EQ(hostBanner(down, kNowMs).queueLine,
              QStringLiteral("3 message(s) queued — they'll send automatically on reconnect."));

    HostBannerInputs up = remote(10);
    up.remoteReachable = true;
    EXPECT_EQ(hostBanner(up, kNowMs).kind, HostBannerKind::none);
    up.queued = 2;
    b = hostBanner(up, kNowMs);
    EXPECT_EQ(b.kind, HostBannerKind::remote);
    EXPECT_TRUE(b.title.isEmpty());
    EXPECT_TRUE(b.body.isEmpty());
    EXPECT_FALSE(b.offlineIcon);  // the sync icon
    EXPECT_EQ(b.queueLine, QStringLiteral("Sending 2 queued message(s)…"));
}

TEST(HostBanner, GuestRoomFirstMatchWins) {
    LangGuard en(AppLang::en);
    HostBannerInputs in;
    in.guestRoom = true;
    in.removed = true;
    in.hostNotServing = true;
    in.hostUnreachable = true;
    in.remoteHost = true;
    EXPECT_EQ(hostBanner(in, kNowMs).title, QStringLiteral("You were removed from this room"));
    in.removed = false;
    EXPECT_EQ(hostBanner(in, kNowMs).title,
              QStringLiteral("\"the host\" no longer serves this room"));
    in.hostNotServing = false;
    in.hostName = QStringLiteral("Mini");
    HostBanner b = hostBanner(in, kNowMs);
    EXPECT_EQ(b.kind, HostBannerKind::hostDown);
    EXPECT_EQ(b.title, QStringLiteral("Cannot reach \"Mini\""));
    EXPECT_TRUE(b.body.startsWith(QStringLiteral("Only past messages")));
    in.lastReachableSecs = kNowMs / 1000 - 600;  // seconds, as the guest binding keeps it
    b = hostBanner(in, kNowMs);
    EXPECT_TRUE(b.body.startsWith(QStringLiteral("Showing messages up to ")))
        << b.body.toStdString();
    // Nothing guest-related and no remote host: no banner.
    EXPECT_EQ(hostBanner(HostBannerInputs{}, kNowMs).kind, HostBannerKind::none);
}

TEST(BannerTexts, ApprovalAndProposal) {
    LangGuard en(AppLang::en);
    EXPECT_EQ(approvalTitle(QStringLiteral("No rm"), QStringLiteral("rm -rf")),
              QStringLiteral("Blocked by a rule — No rm (rm -rf)"));
    EXPECT_EQ(proposalTargets({}), QStringLiteral("To: every AI in the room"));
    EXPECT_EQ(proposalTargets({QStringLiteral("a"), QStringLiteral("b")}),
              QStringLiteral("To: a, b"));
}

}  // namespace
}  // namespace vq::chat::banners
