// corvane_cli: calls one function of the app's daemon or coordination client and
// prints the parsed record, for manual checks and the demo.
//
//   corvane_cli status | wg-info | stop-tunnel | network-changed | migrate-legacy
//   corvane_cli start-tunnel VID [IPV4] | log TEXT | backup-status
//   corvane_cli devices ACCOUNT | relay-pool ACCOUNT SELF | ai-host ACCOUNT | oidc-config
#include <QCoreApplication>
#include <QStringList>
#include <QTimer>

#include <cstdio>

#include "core/coordinator_client.h"
#include "core/overlay_address.h"
#include "core/service_client.h"
#include "util/app_time.h"

namespace {

namespace sc = vq::app::service_client;
namespace co = vq::app::coordinator;

void out(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
}

QString opt(const std::optional<QString>& v) {
    return v ? *v : QStringLiteral("-");
}

template <typename T>
bool failed(const sc::Result<T>& r) {
    if (r) return false;
    static const char* kinds[] = {"socket", "format", "type", "command"};
    std::fprintf(stderr, "error (%s): %s\n", kinds[int(r.error().kind)],
                 r.error().message.toUtf8().constData());
    return true;
}

QCoro::Task<int> run(QStringList a) {
    const QString cmd = a.value(0);
    sc::ServiceClient daemon;
    co::CoordinatorClient coordinator(vq::app::AppTime::system());
    if (cmd == "status") {
        auto r = co_await daemon.getStatus();
        if (failed(r)) co_return 1;
        out(QStringLiteral("tunnel_active=%1 address=%2 service_version=%3 vpn_consume_vid=%4")
                .arg(r->tunnelActive ? "true" : "false", opt(r->address))
                .arg(r->serviceVersion)
                .arg(r->vpnConsumeVid ? QString::number(*r->vpnConsumeVid) : "-"));
        for (const auto& p : r->peers)
            out(QStringLiteral("  peer %1 %2").arg(p.virtualId).arg(p.state));
        co_return 0;
    }
    if (cmd == "wg-info") {
        auto r = co_await daemon.getWgInfo();
        if (failed(r)) co_return 1;
        out(QStringLiteral("wg_public_key=%1 grade=%2 relay_443_port=%3 candidates=%4")
                .arg(r->wgPublicKey)
                .arg(r->reachabilityGrade)
                .arg(r->relay443Port)
                .arg(r->candidates.join(',')));
        co_return 0;
    }
    if (cmd == "start-tunnel" && a.size() >= 2) {
        auto r = co_await daemon.startTunnel(a.value(2), a[1].toLongLong());
        if (failed(r)) co_return 1;
        out(QStringLiteral("ok=%1 address=%2 error=%3")
                .arg(r->ok ? "true" : "false", opt(r->address), opt(r->error)));
        co_return r->ok ? 0 : 1;
    }
    if (cmd == "stop-tunnel" || cmd == "network-changed") {
        auto r =
            cmd == "stop-tunnel" ? co_await daemon.stopTunnel() : co_await daemon.networkChanged();
        if (failed(r)) co_return 1;
        out("ok");
        co_return 0;
    }
    if (cmd == "log" && a.size() >= 2) {
        sc::sendLog(a.mid(1).join(' '));
        co_return 0;
    }
    if (cmd == "migrate-legacy") {
        auto r = co_await daemon.migrateLegacy();
        if (failed(r)) co_return 1;
        for (const auto& f : *r)
            out(QStringLiteral("%1 (%2 bytes)").arg(f.path).arg(f.hex.size() / 2));
        co_return 0;
    }
    if (cmd == "backup-status") {
        auto r = co_await daemon.getBackupStatus();
        if (failed(r)) co_return 1;
        out(QStringLiteral("phase=%1 roots=%2 indexed=%3 pending=%4 last_error=%5")
                .arg(r->phase)
                .arg(r->roots)
                .arg(r->indexed)
                .arg(r->pending)
                .arg(r->lastError));
        co_return 0;
    }
    if (cmd == "devices" && a.size() >= 2) {
        auto r = co_await coordinator.fetchDevices(a[1].toLongLong());
        if (!r) {
            std::fprintf(stderr, "error: the device list could not be fetched\n");
            co_return 1;
        }
        for (const auto& d : *r)
            out(QStringLiteral("vid=%1 name=%2 ipv4=%3 ula=%4 dial=%5 endpoints=%6 online_age=%7")
                    .arg(d.virtualId)
                    .arg(d.deviceName.isEmpty() ? "-" : d.deviceName, d.overlayAddress(),
                         vq::app::ulaDisplayForVid(d.virtualId), d.dialAddress(),
                         d.endpoints.join(','))
                    .arg(d.lastSeenAgoSecs ? QString::number(*d.lastSeenAgoSecs) : "-"));
        co_return 0;
    }
    if (cmd == "relay-pool" && a.size() >= 3) {
        auto r = co_await coordinator.fetchRelayPool(a[1].toLongLong(), a[2].toLongLong());
        if (!r) {
            std::fprintf(stderr, "error: the relay pool could not be fetched\n");
            co_return 1;
        }
        for (const auto& c : *r)
            out(QStringLiteral("mode=%1 address=%2 cert_fp=%3")
                    .arg(c.transportMode)
                    .arg(c.address, c.certFp));
        co_return 0;
    }
    if (cmd == "ai-host" && a.size() >= 2) {
        auto r = co_await coordinator.fetchAccountAiHost(a[1].toLongLong());
        out(r ? QString::number(*r) : QStringLiteral("none"));
        co_return r ? 0 : 1;
    }
    if (cmd == "oidc-config") {
        auto r = co_await coordinator.fetchOidcConfig();
        const co::OidcConfig config = r.value_or(co::OidcConfig{});
        out(QStringLiteral("providers=%1 login_base=%2 error=%3")
                .arg(QStringList(config.providers.values()).join(','), config.loginBase,
                     r ? QStringLiteral("-") : r.error().message));
        co_return r ? 0 : 1;
    }
    std::fprintf(
        stderr,
        "usage: corvane_cli status | wg-info | start-tunnel VID [IPV4] | stop-tunnel |\n"
        "       network-changed | log TEXT | migrate-legacy | backup-status |\n"
        "       devices ACCOUNT | relay-pool ACCOUNT SELF | ai-host ACCOUNT | oidc-config\n");
    co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int code = 0;
    QStringList args = app.arguments().mid(1);
    auto task = [&]() -> QCoro::Task<> {
        code = co_await run(args);
        // Let a fire-and-forget log line reach the daemon before leaving.
        QTimer::singleShot(args.value(0) == "log" ? 500 : 0, &app, &QCoreApplication::quit);
    };
    QTimer::singleShot(0, &app, [&] { task(); });
    app.exec();
    return code;
}
