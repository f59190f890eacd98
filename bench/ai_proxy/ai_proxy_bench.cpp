// The AI proxy under a big streamed answer: the provider stand-in (TLS with a test
// authority) streams 100 MB of server-sent events, fetched with curl once straight from
// the provider and once through the room host's proxy (127.0.0.1:9820) in the same run,
// best of BENCH_ROUNDS each. Prints both rates, the ratio proxied / direct (target at
// least 0.5) and the delay to the first byte of each.
//
// Runs as root inside a private network namespace of its own (so that 9820 is free).
// Usage: bench_ai_proxy. Env: BENCH_MB (default 100), BENCH_ROUNDS (default 2).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "chat/chat_service.h"
#include "room_host/chat_host_server.h"
#include "util/app_time.h"

using namespace vq::app;

namespace {

class QuietCore final : public ChatAppCore {
  public:
    std::optional<qint64> vid() const override { return 5; }
    std::optional<qint64> accountId() const override { return 42; }
    QString email() const override { return QStringLiteral("bench@example.test"); }
    QString hostname() const override { return QStringLiteral("bench"); }
    std::optional<coordinator::RemoteDevice> ownDevice() const override { return std::nullopt; }
    QList<coordinator::RemoteDevice> devices() const override { return {}; }
    vq::AppLang language() const override { return vq::AppLang::en; }
    void log(const QString&) override {}
    QCoro::Task<> talkRoomDeleted(QString) override { co_return; }
    QCoro::Task<bool> releaseRoomInviteGrant(qint64, qint64, QString) override { co_return true; }
};

bool waitFor(const std::function<bool()>& cond, int ms) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

struct Fetch {
    double seconds = 0, firstByte = 0, bytes = 0;
};

// One curl run, with the event loop turning meanwhile (the proxy lives in this process).
std::optional<Fetch> fetch(const QStringList& args) {
    QProcess curl;
    curl.start("curl", QStringList{"-s", "-o", "/dev/null", "-w",
                                   "%{time_starttransfer} %{time_total} %{size_download}"} +
                           args);
    if (!waitFor([&] { return curl.state() == QProcess::NotRunning; }, 600000)) return {};
    const QList<QByteArray> w = curl.readAllStandardOutput().split(' ');
    if (curl.exitCode() != 0 || w.size() != 3) return {};
    return Fetch{w[1].toDouble(), w[0].toDouble(), w[2].toDouble()};
}

QCoro::Task<> run(QCoro::Task<> t, bool* done) {
    co_await std::move(t);
    *done = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "run as root (a private network namespace)\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    const qint64 mb = qEnvironmentVariableIntValue("BENCH_MB") > 0
                          ? qEnvironmentVariableIntValue("BENCH_MB")
                          : 100;
    const int rounds = qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0
                           ? qEnvironmentVariableIntValue("BENCH_ROUNDS")
                           : 2;
    const QString self = QCoreApplication::applicationDirPath();
    const QString provider = self + "/../../devtools/fake_ai/corvane_fake_provider";

    QTemporaryDir tmp;
    const QString d = tmp.path();
    const QString pki = QStringLiteral(
                            "set -e; cd '%1';"
                            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                            "-days 2 -subj /CN=bench-ca;"
                            "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                            "-subj /CN=127.0.0.1;"
                            "printf 'subjectAltName=IP:127.0.0.1' > ext;"
                            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
                            "-CAcreateserial -out srv.pem -days 2 -extfile ext")
                            .arg(d);
    if (QProcess::execute("sh", {"-c", "(" + pki + ") >/dev/null 2>&1"}) != 0) {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }
    QProcess prov;
    prov.start(provider, {"0", d + "/provider.jsonl", "--tls", d + "/srv.pem", d + "/srv.key"});
    if (!waitFor([&] { return prov.canReadLine(); }, 10000)) {
        std::fprintf(stderr, "the provider stand-in did not start (%s)\n", qPrintable(provider));
        return 1;
    }
    const int port = prov.readLine().trimmed().split(' ').last().toInt();
    const QString direct = QStringLiteral("https://127.0.0.1:%1/v1/messages").arg(port);

    QDir(d).mkpath(".claude");
    QFile cred(d + "/.claude/.credentials.json");
    if (!cred.open(QIODevice::WriteOnly)) return 1;
    cred.write(R"({"claudeAiOauth":{"accessToken":"bench-token"}})");
    cred.close();
    qputenv("HOME", d.toUtf8());
    qputenv("CORVANE_AI_PROVIDER_URL", QStringLiteral("https://127.0.0.1:%1").arg(port).toUtf8());
    qputenv("CORVANE_AI_PROVIDER_CA", (d + "/ca.pem").toUtf8());

    QuietCore core;
    ChatService svc(AppTime::system(), ChatService::Options{d + "/app"});
    ChatHostStarter starter;
    svc.wire(&core, &starter, nullptr, nullptr);
    bool bound = false, serving = false;
    run(svc.bindAccount(42), &bound);
    waitFor([&] { return bound; }, 10000);
    run(svc.ensureServerForOverlay({}), &serving);
    waitFor([&] { return serving; }, 10000);
    if (!svc.servingAddrs().contains("127.0.0.1")) {
        std::fprintf(stderr, "the room host did not bind 127.0.0.1:9820\n");
        return 1;
    }

    const QString body =
        QStringLiteral(
            R"({"model":"m","stream":true,"messages":[{"role":"user","content":"BIG_SSE_%1"}]})")
            .arg(mb * 1024 * 1024);
    std::optional<Fetch> bestDirect, bestProxy;
    for (int r = 0; r < rounds; ++r) {
        const auto a = fetch({"--cacert", d + "/ca.pem", "--data-binary", body, direct});
        const auto b = fetch({"--data-binary", body, "http://127.0.0.1:9820/v1/messages"});
        if (!a || !b) {
            std::fprintf(stderr, "a fetch failed\n");
            return 1;
        }
        if (!bestDirect || a->seconds < bestDirect->seconds) bestDirect = a;
        if (!bestProxy || b->seconds < bestProxy->seconds) bestProxy = b;
    }
    const double directRate = bestDirect->bytes / 1e6 / bestDirect->seconds;
    const double proxyRate = bestProxy->bytes / 1e6 / bestProxy->seconds;
    std::printf("ai_proxy: %.0f MB of server-sent events, best of %d\n", bestDirect->bytes / 1e6,
                rounds);
    std::printf("  direct from the provider: %8.1f MB/s, first byte after %6.1f ms\n", directRate,
                bestDirect->firstByte * 1000);
    std::printf("  through the proxy:        %8.1f MB/s, first byte after %6.1f ms\n", proxyRate,
                bestProxy->firstByte * 1000);
    std::printf("  ratio proxied / direct: %.2f (target at least 0.5)\n", proxyRate / directRate);
    prov.kill();
    prov.waitForFinished();
    bool stopped = false;
    run(svc.ensureServerForOverlay({}), &stopped);
    return proxyRate / directRate >= 0.5 ? 0 : 2;
}
