// The room host's side of bench/room_host/run.sh: a chat store with one room of 2,000
// messages, one of 100 (the long polls wait on it) and 300 further rooms, served on 127.0.0.1:PORT
// by the room host server. It writes the exact answers of GET /thread and GET /threads into DIR/www
// (so nginx can serve the same bytes), watches its own event loop for stalls, and reports on
// standard output: "ready PORT SEQ", "waiters N" whenever the count of held long polls changes, and
// "stall WALL_MS CPU_MS" (the longest gap between two turns of the loop, in wall and in processor
// time) when asked with a "stall" line on standard input ("reset" starts a new measurement).
//
//   room_host_bench DIR PORT
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>

#include "chat/chat_service.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"

namespace vq::app::bench {

class Core final : public ChatAppCore {
  public:
    std::optional<qint64> vid() const override { return 5; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return QStringLiteral("owner@bench.test"); }
    QString hostname() const override { return QStringLiteral("bench-host"); }
    std::optional<coordinator::RemoteDevice> ownDevice() const override { return std::nullopt; }
    QList<coordinator::RemoteDevice> devices() const override { return {}; }
    AppLang language() const override { return AppLang::en; }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }
};

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) std::abort();
    f.write(bytes);
}

// A room like a busy one: alternating member and AI messages of a few lines each.
QByteArray roomFile(const QString& id, const QString& title, int messages) {
    ChatThread t(id, title, 1'700'000'000 + messages, {});
    t.isRoom = true;
    t.hostVid = 5;
    t.hostName = QStringLiteral("bench-host");
    t.members = {QStringLiteral("owner@bench.test"), QStringLiteral("member@bench.test")};
    t.bots = {RoomBot{5, QStringLiteral("owner@bench.test"), QStringLiteral("bench-host"),
                      QStringLiteral("mine")}};
    t.seq = messages;
    for (int i = 0; i < messages; ++i) {
        const bool user = i % 2 == 0;
        ChatMessage m(
            user ? ChatRole::user : ChatRole::assistant,
            QStringLiteral("Message %1 about the plan: what was decided, what is open, and "
                           "who does the next step.\nSecond line with a little more detail.")
                .arg(i),
            1'700'000'000 + i);
        if (user) {
            m.sender = QStringLiteral("member@bench.test");
            m.clientMsgId = QStringLiteral("cid-%1").arg(i);
        } else {
            m.botLabel = QStringLiteral("bench-host");
        }
        t.messages.append(m);
    }
    return QByteArray::fromStdString(t.toJson().dump());
}

QCoro::Task<> run(QString dir, quint16 port, ChatService* svc,
                  std::unique_ptr<ChatHostServer>* server) {
    co_await svc->bindAccount(42);
    ChatHostServer::Options opt;
    opt.port = port;
    *server = ChatHostServer::start({QStringLiteral("127.0.0.1")}, *svc, opt);
    if ((*server)->boundAddrs().isEmpty()) {
        std::printf("bind failed\n");
        std::fflush(stdout);
        QCoreApplication::exit(1);
        co_return;
    }
    writeFile(dir + QStringLiteral("/www/thread"),
              QByteArray::fromStdString(svc->threadJson(QStringLiteral("big"))->dump()));
    writeFile(dir + QStringLiteral("/www/threads"),
              QByteArray::fromStdString(svc->threadsMetaJson({}).dump()));
    std::printf("ready %u %lld\n", unsigned((*server)->portOf(QStringLiteral("127.0.0.1"))),
                svc->findThread(QStringLiteral("mid"))->seq);
    std::fflush(stdout);
}

}  // namespace vq::app::bench

int main(int argc, char** argv) {
    using namespace vq::app;
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: room_host_bench DIR PORT\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const quint16 port = quint16(QString::fromLocal8Bit(argv[2]).toUInt());
    const QString threads = dir + QStringLiteral("/app/chat/42/chat_threads/");
    bench::writeFile(threads + QStringLiteral("big.json"),
                     bench::roomFile(QStringLiteral("big"), QStringLiteral("Big room"), 2000));
    bench::writeFile(threads + QStringLiteral("mid.json"),
                     bench::roomFile(QStringLiteral("mid"), QStringLiteral("Busy room"), 100));
    for (int i = 0; i < 300; ++i) {
        const QString id = QStringLiteral("room%1").arg(i);
        bench::writeFile(threads + id + QStringLiteral(".json"),
                         bench::roomFile(id, QStringLiteral("Room %1").arg(i), 6));
    }

    bench::Core core;
    // The member folders the service makes under the home folder stay in the bench's.
    qputenv("HOME", (dir + QStringLiteral("/home")).toUtf8());
    ChatService svc(AppTime::system(), ChatService::Options{dir + QStringLiteral("/app")});
    svc.wire(&core, nullptr, nullptr, nullptr);
    std::unique_ptr<ChatHostServer> server;

    // The loop's longest gap between two turns of a 2 ms timer, beyond those 2 ms: in
    // wall time, and in this thread's processor time (the work the loop did in one go,
    // without the time the machine gave to other processes).
    QElapsedTimer clock;
    clock.start();
    auto cpuMs = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    };
    qint64 last = 0, worst = 0, lastCpu = cpuMs(), worstCpu = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed(), cpu = cpuMs();
        worst = std::max(worst, now - last - 2);
        worstCpu = std::max(worstCpu, cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    });
    beat.start(2);
    int waiters = -1;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const int n = svc.waitingWatchers(QStringLiteral("mid"));
        if (n == waiters) return;
        waiters = n;
        std::printf("waiters %d\n", n);
        std::fflush(stdout);
    });
    watch.start(5);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        const QByteArray cmd = QByteArray(buf, n).trimmed();
        if (cmd == "reset") {
            worst = worstCpu = 0;
            last = clock.elapsed();
            lastCpu = cpuMs();
        } else if (cmd == "stall") {
            std::printf("stall %lld %lld\n", worst, worstCpu);
            std::fflush(stdout);
        }
    });
    QTimer::singleShot(0, [&] { bench::run(dir, port, &svc, &server); });
    const int rc = app.exec();
    server.reset();
    return rc;
}
