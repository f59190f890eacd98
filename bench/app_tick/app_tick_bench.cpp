// What the app's synchronisation tick costs as an account grows to 1,000 and 10,000
// devices: each tick fetches the whole device list, turns it into peers, relay grants and
// guest capabilities, and hands the daemon the peer list in one request; it runs every
// 10 s, so it must stay well under that. Per list size: the tick's mean and worst time
// against its 10 s period, the memory the application holds afterwards, and the size of
// the "set_peers" request against the daemon's 4 MiB limit.
//
// Runs in a private network namespace of its own (root): a stand-in coordination server
// (plain HTTP, the list prebuilt) and a stand-in daemon on 127.0.0.1 answer the tick, so
// what is measured is the application's own work. The library is the real one.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app_state.h"
#include "core/peer_record_check.h"
#include "fake_daemon.h"
#include "netns.h"
#include "qt_testutil.h"
#include "root/app_services.h"
#include "util/overlay_address.h"

namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;
constexpr double kPeriodMs = 10'000;
constexpr qint64 kOwnVid = 1, kAccount = 1;

// The coordination server as far as the tick asks it: the device list, an empty relay
// pool, no AI host, and "ok" for the rest. One request per connection.
class CoordStandIn : public QObject {
  public:
    CoordStandIn() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    // A list of `devices` devices, this one among them, as a server sends it.
    void setDevices(int devices) {
        Json list = Json::array();
        for (int i = 0; i < devices; ++i) {
            const qint64 vid = kOwnVid + i;
            char key[65];
            std::snprintf(key, sizeof key, "%064llx", static_cast<unsigned long long>(vid) * 7919);
            Json d;
            d["virtual_id"] = vid;
            d["wg_public_key"] = key;
            d["candidates"] = Json::array(
                {{{"addr", {10, (vid >> 16) & 255, (vid >> 8) & 255, vid & 255}}, {"port", 51820}},
                 {{"addr", {203, 0, (vid >> 8) & 255, vid & 255}}, {"port", 41641}}});
            d["relay_role"] = vid % 10 == 0 ? 1 : 0;
            d["device_name"] = "MacBook of user " + std::to_string(vid);
            d["os_info"] = "macos 14.2";
            d["ipv4"] = vq::app::overlayAddressFor(vid).toStdString();
            d["last_seen_ago_secs"] = vid % 60;
            d["ai_host"] = false;
            d["ai_host_serving"] = false;
            d["cross_mesh_peers"] = Json::array();
            d["shares"] = Json::array();
            list.push_back(std::move(d));
        }
        devices_ = QByteArray::fromStdString(Json{{"devices", list}}.dump());
    }
    qsizetype listBytes() const { return devices_.size(); }

  private:
    void serve(QTcpSocket* s) {
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        auto buf = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
            *buf += s->readAll();
            const qsizetype end = buf->indexOf("\r\n\r\n");
            if (end < 0) return;
            qsizetype length = 0;
            for (const QByteArray& line : buf->left(end).split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buf->size() < end + 4 + length) return;
            const QByteArray target = buf->left(buf->indexOf('\n')).split(' ').value(1);
            buf->clear();
            QByteArray body = R"({"ok":true})";
            if (target.startsWith("/v1/devices?")) body = devices_;
            if (target.startsWith("/v1/relay-pool")) body = R"({"relays":[]})";
            if (target.startsWith("/v1/account/ai-host")) body = R"({"ok":false})";
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            s->disconnectFromHost();
        });
    }
    QTcpServer server_;
    QByteArray devices_;
};

long statmResidentKb() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// Waits of the pass (retries, polls) end at once; the tick's own timer stays far out.
class QuickTime : public vq::app::AppTime {
  public:
    qint64 nowMs() const override { return system().nowMs(); }
    qint64 monotonicMs() const override { return system().monotonicMs(); }
    std::unique_ptr<vq::app::AppTimer> after(qint64, QObject* context,
                                             std::function<void()> fn) override {
        return system().after(0, context, std::move(fn));
    }
    std::unique_ptr<vq::app::AppTimer> every(qint64 ms, QObject* context,
                                             std::function<void()> fn) override {
        return system().every(ms, context, std::move(fn));
    }
};

int main(int argc, char** argv) {
    std::string why;
    if (!vq::test::enter_private_netns(&why)) {
        std::printf("app tick: needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir appDir;
    qputenv("CORVANE_APP_DIR", appDir.path().toUtf8());
    QApplication app(argc, argv);

    CoordStandIn coord;
    qputenv("CORVANE_COORD_URL", "http://127.0.0.1:" + QByteArray::number(coord.port()));
    std::atomic<qint64> setPeersBytes{0};
    vq::test::FakeDaemon daemon([&](const QByteArray& request) {
        if (request.contains(R"("cmd":"set_peers")")) setPeersBytes = request.size();
        // No WireGuard information: the tick then does not register the device again,
        // which the stand-in server could not answer.
        if (request.contains(R"("cmd":"get_wg_info")"))
            return vq::test::FakeReply{R"({"ok":false,"error":"none here"})"};
        return vq::test::FakeReply{R"({"ok":true})"};
    });

    QuickTime time;
    vq::app::AppServices::Options o;
    o.time = &time;
    o.state.tickInterval = std::chrono::hours(1);
    vq::app::AppServices services(o);
    vq::app::MacosAppState& state = services.state();
    state.adoptRegistration(kOwnVid, kAccount);

    std::printf("app tick: the whole synchronisation pass per device-list size\n");
    std::printf("(this machine is shared with other work: figures swing from run to run)\n\n");
    std::printf("%8s %10s %10s %10s %10s %12s %12s %12s\n", "devices", "list MB", "mean ms",
                "worst ms", "of 10 s", "peers sent", "request MB", "resident MB");
    for (int devices : {1'000, 10'000}) {
        coord.setDevices(devices);
        vq::test::qtRun(state.syncPeersNow());  // first pass: everything new
        vq::test::qtRun(state.settle());
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            const auto t0 = Steady::now();
            vq::test::qtRun(state.syncPeersNow());
            ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            vq::test::qtRun(state.settle());
        }
        double mean = 0;
        for (double m : ms) mean += m;
        mean /= double(ms.size());
        const double worst = *std::max_element(ms.begin(), ms.end());
        std::printf("%8d %10.2f %10.1f %10.1f %9.2f%% %12d %12.2f %12.1f\n", devices,
                    double(coord.listBytes()) / 1e6, mean, worst, 100.0 * worst / kPeriodMs,
                    state.tickMemory().lastPeerCount, double(setPeersBytes.load()) / 1e6,
                    double(statmResidentKb()) / 1024.0);
    }
    std::printf(
        "\nthe daemon takes one request of at most %.2f MB; beyond %lld devices the "
        "list is not applied\n",
        4.0 * 1024 * 1024 / 1e6, static_cast<long long>(vq::app::kMaxDevices));
    return 0;
}
