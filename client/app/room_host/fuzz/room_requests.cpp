// The room host's routes on any query and body, from a device of the account or (bit
// 0x40 of the first byte) a device of another account that holds the AI engine right:
// the pipeline must answer every request (JSON, a refusal, 404 or 500) and never crash.
// The first byte picks the route, the next the length of the query; the rest is the
// body. The service is a real one on a scratch directory, started afresh now and then
// so that the threads the inputs create do not pile up.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "chat/chat_service.h"
#include "chat/folders/root_prefs.h"
#include "room_host/attach_gate.h"
#include "room_host/room_routes.h"
#include "util/app_time.h"

namespace vq::app::fuzz {

QCoro::Task<> bindAccount(ChatService* s, bool* done) {
    co_await s->bindAccount(42);
    *done = true;
}

QCoro::Task<BodyRead> wholeBody(QByteArray body) {
    co_return BodyRead{std::move(body), false, false};
}

QCoro::Task<> serve(ChatService& s, RoomRequest r, bool* done, int* status) {
    auto serveRoomRequestTask = serveRoomRequest(s, std::move(r));
    const Answer a = co_await std::move(serveRoomRequestTask);
    *status = a.status;
    *done = true;
}

}  // namespace vq::app::fuzz

namespace {

using namespace vq::app;

class Core final : public ChatAppCore {
  public:
    std::optional<qint64> vid() const override { return 5; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return QStringLiteral("owner@fuzz.test"); }
    QString hostname() const override { return QStringLiteral("fuzz"); }
    std::optional<coordinator::RemoteDevice> ownDevice() const override {
        coordinator::RemoteDevice self;
        self.virtualId = 5;
        coordinator::DeviceShareGrant g;  // reach and the AI engine for account 77
        g.granteeIpv4 = QStringLiteral("100.65.2.4");
        g.capabilities = 24;
        g.granteeAccountId = 77;
        g.granteeEmail = QStringLiteral("b@fuzz.test");
        self.shares = {g};
        return self;
    }
    QList<coordinator::RemoteDevice> devices() const override {
        coordinator::RemoteDevice d;
        d.virtualId = 66051;
        coordinator::RemoteDevice other;
        other.virtualId = 66052;
        other.sharedFromAccount = 77;
        return {d, other};
    }
    vq::AppLang language() const override { return vq::AppLang::en; }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }
};

struct World {
    // Everything the run writes, gone when it ends (after the service).
    QTemporaryDir tmp{QDir::tempPath() + QStringLiteral("/corvane-fuzz-room-host-XXXXXX")};
    ManualAppTime time;
    Core core;
    AttachGate gate;
    rooms::FolderRootPrefs roots;
    std::unique_ptr<ChatService> svc;
    int uses = 0;
    QString dir = tmp.path() + QStringLiteral("/store");

    ChatService& service() {
        if (!svc) {
            // The app's files (and the public host's root of member folders) stay here.
            qputenv("CORVANE_APP_DIR", (tmp.path() + QStringLiteral("/app")).toUtf8());
            roots.publicHost.save(tmp.path() + QStringLiteral("/pub"));
        }
        if (!svc || ++uses % 256 == 0) {
            svc.reset();
            QDir(dir).removeRecursively();
            svc = std::make_unique<ChatService>(time, ChatService::Options{dir, &roots});
            svc->wire(&core, nullptr, nullptr, nullptr);
            bool done = false;
            fuzz::bindAccount(svc.get(), &done);
            while (!done) QCoreApplication::processEvents();
        }
        return *svc;
    }
};

}  // namespace

// Work a request leaves running (a save 300 ms on) ends with the next inputs.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QCoreApplication* app = [] {
        static int argc = 1;
        static char name[] = "fuzz_room_host_room_requests";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
    static World world;
    if (size < 2) return 0;
    const auto& routes = roomRoutes();
    const Route& route = routes[data[0] % routes.size()];
    const size_t queryLen = std::min<size_t>(data[1], size - 2);
    RoomRequest req;
    req.method = data[0] & 0x80 ? QByteArray("POST") : route.method;
    req.path = route.path;
    req.query = QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(queryLen));
    req.peer = QHostAddress(data[0] & 0x40 ? QStringLiteral("fd2f:9c0a:71e4::1:204")
                                           : QStringLiteral("fd2f:9c0a:71e4::1:203"));
    req.local = QHostAddress(QStringLiteral("fd2f:9c0a:71e4::5"));
    req.ingress = QStringLiteral("utun0");  // a device's call comes through the tunnel
    const QByteArray body(reinterpret_cast<const char*>(data + 2 + queryLen),
                          qsizetype(size - 2 - queryLen));
    req.readBody = [body]() { return fuzz::wholeBody(body); };
    req.gate = &world.gate;

    bool done = false;
    int status = 0;
    fuzz::serve(world.service(), std::move(req), &done, &status);
    // A long poll waits on the service's clock: move it past the hold.
    for (int i = 0; !done && i < 100; ++i) {
        QCoreApplication::processEvents();
        world.time.advance(30'000);
    }
    QCoreApplication::processEvents();
    static const QList<int> answers{200, 400, 403, 404, 405, 409, 411, 413, 429, 500, 503};
    if (!done || !answers.contains(status)) std::abort();
    return 0;
}
