// The AI routes' bodies and the proxy's readers on any input: "/thread/model",
// "/compute", "/stop" and "/regen" over a real chat service whose AI records and answers
// at once, the credentials reader and the proxy's path check. The first byte picks the
// route; the rest is the body (and the credentials text, and a path). Every request must
// end in an answer (or a stream that was ended, whose every line reads and whose last line
// ends the answer) and nothing may crash.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ai/turn/room_host_ai.h"
#include "chat/chat_service.h"
#include "chat/turn_rooms.h"
#include "room_host/ai_routes.h"
#include "room_host/room_routes.h"
#include "util/app_time.h"

namespace vq::app::fuzz_ai {

QCoro::Task<> bind(ChatService* s, bool* done) {
    co_await s->bindAccount(42);
    *done = true;
}

QCoro::Task<> serve(ChatService& s, RoomRequest r, bool* done, int* status, bool* streamed) {
    auto serveRoomRequestTask = serveRoomRequest(s, std::move(r));
    const Answer a = co_await std::move(serveRoomRequestTask);
    *status = a.status;
    *streamed = a.streamed;
    *done = true;
}

QCoro::Task<BodyRead> body(QByteArray b) {
    co_return BodyRead{std::move(b), false, false};
}

QCoro::Task<AiResult> answer(AiProgressFn p) {
    if (p) p("so far", {AiAction{"Bash", "ls"}});
    AiResult r;
    r.text = "done";
    co_return r;
}

}  // namespace vq::app::fuzz_ai

namespace {

using namespace vq::app;

class Core final : public ChatAppCore {
  public:
    std::optional<qint64> vid() const override { return 5; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return QStringLiteral("owner@fuzz.test"); }
    QString hostname() const override { return QStringLiteral("fuzz"); }
    std::optional<coordinator::RemoteDevice> ownDevice() const override { return std::nullopt; }
    QList<coordinator::RemoteDevice> devices() const override {
        coordinator::RemoteDevice d;
        d.virtualId = 66051;
        return {d};
    }
    vq::AppLang language() const override { return vq::AppLang::en; }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }
};

class Ai final : public ChatAiPort, public RoomHostAi {
  public:
    QCoro::Task<> runTurn(TurnRooms& rooms, TurnRequest r) override {
        co_await rooms.storeUserMessage(r);
    }
    void dropResident(TurnRooms&, const QString&, bool) override {}
    void dropAllResident(bool) override {}
    void cancelAllAiQueries() override {}
    void dropAllSessions() override {}
    void startJobWatchers(TurnRooms&) override {}
    QString lowMemoryNotice() const override { return {}; }
    int stopThread(const QString&) override { return 1; }
    int stopThreadIn(TurnRooms&, const QString&) override { return 2; }
    QCoro::Task<> setThreadModel(TurnRooms&, QString, QString) override { co_return; }
    QCoro::Task<> raiseThreadModel(TurnRooms&, QString, QString) override { co_return; }
    QCoro::Task<> lowerThreadModel(TurnRooms&, QString, QString) override { co_return; }
    QCoro::Task<> switchModelNow(TurnRooms&, QString, QString, QString) override { co_return; }
    QCoro::Task<> reclassAsTask(TurnRooms&, QString, QString) override { co_return; }
    QCoro::Task<> regenerateHeld(TurnRooms&, QString, bool, std::function<void(qint64)>) override {
        co_return;
    }
    QCoro::Task<AiResult> computeChat(QString, QString, AiProgressFn p, bool) override {
        return fuzz_ai::answer(std::move(p));
    }
    QCoro::Task<AiResult> runGuestCompute(QString, std::optional<qint64>, QString, QString,
                                          AiProgressFn p, bool warm, bool) override {
        if (warm) throw RemoteColdRequired();
        return fuzz_ai::answer(std::move(p));
    }
};

class Sink final : public ResponseStream {
  public:
    void begin(int, const HeaderList&) override { began = true; }
    bool write(const QByteArray& d) override {
        if (!began) std::abort();  // lines only after the status
        out += d;
        return true;
    }
    void end() override { ended = true; }
    bool started() const override { return began; }
    bool gone() const override { return false; }
    qint64 pending() const override { return 0; }
    bool began = false, ended = false;
    QByteArray out;
};

struct World {
    // Everything the run writes, gone when it ends (after the service).
    QTemporaryDir tmp{QDir::tempPath() + QStringLiteral("/corvane-fuzz-ai-routes-XXXXXX")};
    ManualAppTime time;
    Core core;
    Ai ai;
    std::unique_ptr<ChatService> svc;
    QString room;
    int uses = 0;
    QString dir = tmp.path() + QStringLiteral("/store");

    ChatService& service() {
        // The public host's member folders lie under the home folder.
        if (!svc) qputenv("HOME", (tmp.path() + QStringLiteral("/home")).toUtf8());
        if (!svc || ++uses % 256 == 0) {
            svc.reset();
            QDir(dir).removeRecursively();
            svc = std::make_unique<ChatService>(time, ChatService::Options{dir});
            svc->wire(&core, nullptr, nullptr, &ai);
            bool done = false;
            fuzz_ai::bind(svc.get(), &done);
            while (!done) QCoreApplication::processEvents();
        }
        return *svc;
    }
};

}  // namespace

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QCoreApplication* app = [] {
        static int argc = 1;
        static char name[] = "fuzz_room_host_ai_routes";
        static char* argv[] = {name, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
    static World world;
    if (size < 1) return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    // The readers of the proxy.
    (void)anthropicTokenFromJson(rest);
    (void)proxyPathAllowed(QString::fromUtf8(rest));

    static const char* paths[] = {room_api::SetThreadModel::kPath, room_api::Compute::kPath,
                                  room_api::StopTurn::kPath, room_api::RegenTurn::kPath};
    RoomRequest req;
    req.method = "POST";
    req.path = QString::fromLatin1(paths[data[0] % 4]);
    req.query = "id=room1";
    req.peer = QHostAddress(QStringLiteral("fd2f:9c0a:71e4::1:203"));
    req.local = QHostAddress(QStringLiteral("fd2f:9c0a:71e4::5"));
    req.ingress = QStringLiteral("utun0");  // a device's call comes through the tunnel
    req.readBody = [rest]() { return fuzz_ai::body(rest); };
    req.readBodyUpTo = [rest](qint64) { return fuzz_ai::body(rest); };
    auto sink = std::make_shared<Sink>();
    req.stream = sink;

    bool done = false, streamed = false;
    int status = 0;
    fuzz_ai::serve(world.service(), std::move(req), &done, &status, &streamed);
    for (int i = 0; !done && i < 100; ++i) QCoreApplication::processEvents();
    if (!done) std::abort();
    if (streamed && !sink->ended) std::abort();
    if (streamed) {
        room_api::StreamLineSplitter split;
        const QList<QByteArray> lines = split.feed(sink->out);
        if (lines.isEmpty() || !split.finish().isEmpty()) std::abort();
        for (const QByteArray& line : lines)
            if (!room_api::StreamLine::fromLine(line)) std::abort();
        if (!room_api::StreamLine::fromLine(lines.last())->done) std::abort();
    }
    if (!streamed && status != 200 && status != 400 && status != 404 && status != 413 &&
        status != 500)
        std::abort();
    return 0;
}
