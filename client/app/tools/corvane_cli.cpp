// corvane_cli: calls one function of the app's daemon or coordination client and
// prints the parsed record, for manual checks and the demo.
//
//   corvane_cli status | wg-info | stop-tunnel | network-changed | migrate-legacy
//   corvane_cli start-tunnel VID [IPV4] | log TEXT | backup-status
//   corvane_cli devices ACCOUNT | relay-pool ACCOUNT SELF | ai-host ACCOUNT | oidc-config
//   corvane_cli push-outputs HOST DIR SHARE | list-shares HOST | keep-awake SECONDS
//   corvane_cli mount-member HOST SHARE [--read FILE] [--write FILE]
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <cstdio>

#include "core/coordinator_client.h"
#include "core/service_client.h"
#include "room_host/host_keep_awake.h"
#include "room_host/host_member_mount.h"
#include "room_host/room_share_push.h"
#include "util/app_time.h"
#include "util/overlay_address.h"
#include "util/signal_wait.h"
#include "webdav_client/dav_shares.h"
#include "webdav_client/drive_mount.h"

#include <qcoro/qcorotimer.h>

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

std::optional<QString> sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f)) return std::nullopt;
    return QString::fromLatin1(h.result().toHex());
}

// The /proc/self/mountinfo line of the mount at `point` (fields octal-escaped), or "".
QString mountinfoLine(const QString& point) {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : f.readAll().split('\n'))
        if (vq::app::webdav::mountinfoHasMountAt(line, point)) return QString::fromUtf8(line);
    return {};
}

// Mounts a member folder, reads and writes a file in it, and unmounts it again.
QCoro::Task<int> mountMember(QStringList a) {
    using namespace vq::app;
    DavHostMemberMount::Parts parts;
    parts.log = [](const QString& line) { out(line); };
    DavHostMemberMount mount(std::move(parts));
    const HostMemberDirInfo info{a[2], QString()};
    // Tasks are made before they are awaited: g++ 12 destroys the argument copies of a
    // call inside a co_await expression twice.
    auto mounting = mount.ensure(a[1], info);
    const auto path = co_await mounting;
    int code = 0;
    if (!path) {
        code = 1;
    } else {
        out(QStringLiteral("mountinfo: ") + mountinfoLine(*path));
        for (int i = 3; i + 1 < a.size(); i += 2) {
            if (a[i] == u"--read") {
                const auto sum = sha256Of(*path + u'/' + a[i + 1]);
                out(QStringLiteral("read %1 sha256=%2").arg(a[i + 1], sum.value_or("-")));
                if (!sum) code = 1;
            } else if (a[i] == u"--write") {
                const QString target = *path + u'/' + QFileInfo(a[i + 1]).fileName();
                QFile::remove(target);
                const bool copied = QFile::copy(a[i + 1], target);
                out(QStringLiteral("wrote %1 sha256=%2")
                        .arg(QFileInfo(a[i + 1]).fileName(),
                             copied ? sha256Of(a[i + 1]).value_or("-") : QStringLiteral("-")));
                if (!copied) code = 1;
            }
        }
    }
    // The second attempt of a failed key waits for reset().
    auto retrying = mount.ensure(a[1], info);
    const auto again = co_await retrying;
    if (!path && !again) out(QStringLiteral("no second attempt before reset"));
    mount.reset();
    co_await mount.settle();
    if (path)
        out(QStringLiteral("after reset: ") + (mountinfoLine(*path).isEmpty()
                                                   ? QStringLiteral("not mounted")
                                                   : mountinfoLine(*path)));
    co_return code;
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
        // The call keeps references to its texts: they live here until it ends.
        const QString address = a.value(2);
        const QString library;
        auto starting = daemon.startTunnel(address, a[1].toLongLong(), library);
        auto r = co_await std::move(starting);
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
    if (cmd == "push-outputs" && a.size() >= 4) {
        auto pushing = vq::app::pushRoomOutputs(a[1], a[2], a[3]);
        const auto r = co_await pushing;
        out(r.text());
        co_return r.left == 0 ? 0 : 1;
    }
    if (cmd == "list-shares" && a.size() >= 2) {
        vq::app::webdav::DavShareLister lister;
        auto listing = vq::app::webdav::listShares(lister, a[1]);
        const auto names = co_await listing;
        if (!names) {
            std::fprintf(stderr, "error: %s\n", names.error().toUtf8().constData());
            co_return 1;
        }
        for (const QString& n : *names) out(n);
        co_return 0;
    }
    if (cmd == "mount-member" && a.size() >= 3) co_return co_await mountMember(a);
    if (cmd == "keep-awake" && a.size() >= 2) {
        auto awake = vq::app::systemKeepAwake([](const QString& line) { out(line); });
        awake->update(true);
        out(QStringLiteral("held=%1").arg(awake->applied() ? "true" : "false"));
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(int(a[1].toDouble() * 1000));
        co_await wait;
        awake->update(false);
        out(QStringLiteral("released"));
        co_return 0;
    }
    std::fprintf(
        stderr,
        "usage: corvane_cli status | wg-info | start-tunnel VID [IPV4] | stop-tunnel |\n"
        "       network-changed | log TEXT | migrate-legacy | backup-status |\n"
        "       devices ACCOUNT | relay-pool ACCOUNT SELF | ai-host ACCOUNT | oidc-config |\n"
        "       push-outputs HOST DIR SHARE | list-shares HOST | keep-awake SECONDS |\n"
        "       mount-member HOST SHARE [--read FILE] [--write FILE]\n");
    co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int code = 0;
    QStringList args = app.arguments().mid(1);
    auto task = [&]() -> QCoro::Task<> {
        code = co_await run(args);
        // A log line reaches the daemon before the program leaves.
        sc::endLogSends();
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    };
    QTimer::singleShot(0, &app, [&] { task(); });
    app.exec();
    return code;
}
