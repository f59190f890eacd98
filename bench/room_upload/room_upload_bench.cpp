// The attachment upload, both ends of it: `host DIR ADDR` serves a room (its folder
// under DIR) on ADDR:9820 for a device of its own account; `send ADDR FILE ROOM` uploads
// FILE into ROOM there through the member's upload (gate, then the streamed body) and
// prints "ours SECONDS BYTES IDLE_RSS_KB PEAK_RSS_KB".
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <cstdio>

#include "chat/chat_service.h"
#include "chat/files/attachments.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"

namespace vq::app::bench {

constexpr qint64 kHostVid = 5;
constexpr qint64 kSenderVid = 66051;

class Core final : public ChatAppCore {
  public:
    explicit Core(qint64 vid) : vid_(vid) {}
    std::optional<qint64> vid() const override { return vid_; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return QStringLiteral("owner@bench.test"); }
    QString hostname() const override { return QStringLiteral("bench"); }
    std::optional<coordinator::RemoteDevice> ownDevice() const override { return std::nullopt; }
    QList<coordinator::RemoteDevice> devices() const override {
        coordinator::RemoteDevice d;
        d.virtualId = vid_ == kHostVid ? kSenderVid : kHostVid;
        return {d};
    }
    AppLang language() const override { return AppLang::en; }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }

  private:
    qint64 vid_;
};

qint64 statusKb(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QCoro::Task<> host(QString dir, QString addr, ChatService* svc,
                   std::unique_ptr<ChatHostServer>* server) {
    co_await svc->bindAccount(42);
    ChatThread room(QStringLiteral("1700000000000_beef"), QStringLiteral("Bench"), 1, {});
    room.isRoom = true;
    room.folder = dir + QStringLiteral("/rooms/Bench");
    room.dirLang = QStringLiteral("en");
    QDir().mkpath(*room.folder);
    co_await svc->importThread(room.toJson());
    *server = ChatHostServer::start({addr}, *svc, ChatHostServer::Options{});
    std::printf("ready %d\n", int((*server)->boundAddrs().size()));
    std::fflush(stdout);
}

QCoro::Task<> send(QString addr, QString file, QString room, ChatService* svc) {
    co_await svc->bindAccount(42);
    const qint64 idle = statusKb("VmRSS:");
    auto t = std::make_shared<AttachmentTransfer>();
    t->id = QStringLiteral("bench");
    t->threadId = room;
    t->totalBytes = QFileInfo(file).size();
    QElapsedTimer clock;
    clock.start();
    int code = 0;
    try {
        co_await remoteUpload(*svc, file, addr, t, room);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.what());
        code = 1;
    }
    std::printf("ours %.3f %lld %lld %lld\n", double(clock.nsecsElapsed()) / 1e9,
                static_cast<long long>(t->doneBytes), static_cast<long long>(idle),
                static_cast<long long>(statusKb("VmHWM:")));
    std::fflush(stdout);
    QCoreApplication::exit(code);
}

}  // namespace vq::app::bench

int main(int argc, char** argv) {
    using namespace vq::app;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: %s host DIR ADDR | send ADDR FILE ROOM\n", argv[0]);
        return 2;
    }
    const bool hosting = args[1] == u"host";
    const QString work = hosting ? args[2] : QDir::tempPath() + QStringLiteral("/room_upload_send");
    bench::Core core(hosting ? bench::kHostVid : bench::kSenderVid);
    // The member folders the service makes under the home folder stay in the bench's.
    qputenv("HOME", (work + QStringLiteral("/home")).toUtf8());
    ChatService svc(AppTime::system(), ChatService::Options{work + QStringLiteral("/app")});
    svc.wire(&core, nullptr, nullptr, nullptr);
    FileHooks hooks;
    svc.setHooks(&hooks);
    std::unique_ptr<ChatHostServer> server;
    if (hosting)
        QTimer::singleShot(0, [&] { bench::host(args[2], args[3], &svc, &server); });
    else
        QTimer::singleShot(0, [&] { bench::send(args[2], args[3], args.value(4), &svc); });
    return app.exec();
}
