// The participant sheet's presence against the real coord_dev_server (TLS on loopback in
// this test's namespace): the state comes from the server's last-seen time; reopening
// the sheet within 15 s (the section's clock) asks once, after 15 s again; with the
// server gone the bots read "unknown".
#include <gtest/gtest.h>

#include "coord_fixture.h"
#include "ui/chat/room_panel/coord_presence.h"
#include "ui/chat/room_panel/memory_panel_backend.h"
#include "ui/chat/room_panel/room_panel.h"

namespace vq::chat::panel {
namespace {

class CoordPanelBackend final : public MemoryPanelBackend {
  public:
    explicit CoordPanelBackend(app::coordinator::CoordinatorClient& c) : client(c) {}
    QCoro::Task<QMap<qint64, QString>> fetchRoomPresence(qint64 account, QString room,
                                                         QList<qint64> vids) override {
        ++presenceFetches;
        co_return co_await roomPresence(client, account, room, vids);
    }
    app::coordinator::CoordinatorClient& client;
};

class PresenceCoord : public vq::test::CoordServerFixture {};

TEST_F(PresenceCoord, FromLastSeenAtMostEvery15Seconds) {
    const int64_t mine = account("host@e2e.test");
    const int64_t guest = account("guest@e2e.test");
    const int64_t online = device(guest, "key-online");
    const int64_t stale = device(guest, "key-stale");
    admin("POST", "/dev/last-seen", {{"virtual_id", online}, {"age_secs", 5}});
    admin("POST", "/dev/last-seen", {{"virtual_id", stale}, {"age_secs", 3600}});
    admin("DELETE", "/dev/requests");

    app::ManualAppTime clock(1'741'359'600'000);
    CoordPanelBackend backend(coord);
    PanelRoom room;
    room.id = QStringLiteral("room-1");
    room.members = {QStringLiteral("host@e2e.test"), QStringLiteral("guest@e2e.test")};
    room.bots = {
        {5, QStringLiteral("host@e2e.test"), QStringLiteral("mac"), QStringLiteral("mine")},
        {online, QStringLiteral("guest@e2e.test"), QStringLiteral("g1"), QStringLiteral("borrow")},
        {stale, QStringLiteral("guest@e2e.test"), QStringLiteral("g2"), QStringLiteral("borrow")}};
    backend.snap.room = room;
    backend.snap.myVid = 5;
    backend.snap.email = QStringLiteral("host@e2e.test");
    backend.snap.accountId = mine;
    XiltalkSection section(backend, clock, true);
    section.resize(800, 600);
    section.show();

    const auto presenceGets = [&] {
        int n = 0;
        for (const auto& r : requests()) {
            n += r.value("method", "") == "GET" &&
                 r.value("target", "").rfind("/v1/presence", 0) == 0;
        }
        return n;
    };
    section.openManage();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return section.presenceCache().size() == 2; }));
    EXPECT_EQ(section.presenceCache().value(online), QStringLiteral("online"));
    EXPECT_EQ(section.presenceCache().value(stale), QStringLiteral("offline"));
    EXPECT_EQ(presenceGets(), 1);

    clock.advance(14'000);
    section.openManage();
    vq::test::qtWaitFor([] { return false; }, 200);
    EXPECT_EQ(presenceGets(), 1);
    clock.advance(1'000);
    section.openManage();
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return backend.presenceFetches == 2; }));
    ASSERT_TRUE(vq::test::qtWaitFor([&] { return presenceGets() == 2; }));

    stop();
    clock.advance(15'000);
    section.openManage();
    ASSERT_TRUE(vq::test::qtWaitFor(
        [&] { return section.presenceCache().value(online) == QStringLiteral("unknown"); },
        40'000));
    EXPECT_EQ(section.presenceCache().value(stale), QStringLiteral("unknown"));
}

}  // namespace
}  // namespace vq::chat::panel
