// Two stores answering through one server share its upload gate (the main store and a
// member's store on a public host): each request's lines go to the log of the store that
// answers it, whichever request came last and whichever goes on first.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "chat/chat_service.h"
#include "chat/tests/chat_test_fakes.h"
#include "chat/wake_up.h"
#include "qt_testutil.h"
#include "room_host/attach_gate.h"
#include "room_host/room_routes.h"
#include "room_host/upload_routes.h"
#include "util/app_time.h"

namespace {

using namespace vq::app;
using vq::test::qtRun;
using vq::test::qtWaitFor;

constexpr qint64 kGuestVid = 300;  // a device of another account

// A store on a temporary folder with a log of its own.
struct Store {
    explicit Store(AppTime& time)
        : svc(std::make_unique<ChatService>(time, ChatService::Options{tmp.path()})) {
        svc->wire(&core, nullptr, nullptr, nullptr);
        EXPECT_TRUE(qtRun(svc->bindAccount(42)));
    }
    ~Store() { qtRun(svc->settle(), 5000); }
    QTemporaryDir tmp;
    vq::test::FakeChatCore core;
    std::unique_ptr<ChatService> svc;
};

// POST /upload/gate for a file over the size limit, answered by `svc`; its status.
QCoro::Task<int> askGate(ChatService& svc, AttachGate& gate, QByteArray name) {
    RoomRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/upload/gate");
    request.query = "name=" + name + "&size=" + QByteArray::number(200LL << 20);
    request.gate = &gate;
    RouteContext c{svc, request, kGuestVid, {}, {}};
    const Answer answer = co_await routeUploadGate(c);
    co_return answer.status;
}

QString asked(const char* name) {
    return QStringLiteral("§6bd.14 approval asked: \"") + QString::fromLatin1(name) + u'"';
}

TEST(UploadGateStores, EachRequestLogsToTheStoreThatAnswersIt) {
    // Without a folder of its own, the target of an upload is the home's default share.
    QTemporaryDir tmp;
    vq::test::TestHome testHome{tmp.path() + "/home"};
    ManualAppTime time;
    const struct {
        const char* name;
        bool laterGoesOnFirst;
    } cases[] = {{"the earlier request goes on first", false},
                 {"the later request goes on first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store main(time), member(time);
        AttachGate gate;
        // Each request waits in the free-space probe until the test lets it go on.
        std::vector<std::shared_ptr<WakeUp>> probes;
        gate.setFreeSpaceProbe(
            [&probes](QString, AttachGate::Log) -> QCoro::Task<std::optional<qint64>> {
                auto w = std::make_shared<WakeUp>();
                probes.push_back(w);
                co_await *w;
                co_return std::optional<qint64>(1LL << 40);
            });
        auto fromMain = askGate(*main.svc, gate, "main.bin");
        auto fromMember = askGate(*member.svc, gate, "member.bin");
        ASSERT_EQ(probes.size(), 2u);
        probes[c.laterGoesOnFirst ? 1 : 0]->fire();
        ASSERT_TRUE(qtWaitFor([&] { return gate.pending().size() == 1; }));
        probes[c.laterGoesOnFirst ? 0 : 1]->fire();
        ASSERT_TRUE(qtWaitFor([&] { return gate.pending().size() == 2; }));

        EXPECT_TRUE(main.core.logged(asked("main.bin")));
        EXPECT_FALSE(main.core.logged(asked("member.bin")));
        EXPECT_TRUE(member.core.logged(asked("member.bin")));
        EXPECT_FALSE(member.core.logged(asked("main.bin")));
        gate.decideAll(false);
        EXPECT_EQ(qtRun(std::move(fromMain)), std::optional<int>(403));
        EXPECT_EQ(qtRun(std::move(fromMember)), std::optional<int>(403));
    }
}

}  // namespace
