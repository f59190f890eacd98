#include "core/peer_record_check.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QUrl>

#include <optional>

#include "util/app_paths.h"
#include "util/overlay_address.h"
#include "util/signal_wait.h"
#include "vq/common/overlay.h"

namespace vq::app {

std::optional<quint32> dottedIpv4(const QString& text) {
    const QByteArray bytes = text.toLatin1();
    auto a = vq::parse_ipv4(std::string_view(bytes.constData(), size_t(bytes.size())));
    if (!a || text.size() != bytes.size()) return std::nullopt;
    return quint32(*a);
}

namespace {

// Outside text in a log line: printable, on one line, of bounded length.
QString shown(const QString& text) {
    QString out;
    for (QChar c : text.left(64)) out += c.isPrint() ? c : QChar(u'?');
    return text.size() > 64 ? out + QStringLiteral("...") : out;
}

QString refusal(const service_client::PeerConfig& p, const PeerCheckContext& context) {
    if (p.virtualId < 1 || p.virtualId > kMaxOverlayVid)
        return QStringLiteral("its virtual id is outside 1-%1").arg(kMaxOverlayVid);
    const quint32 own = vq::overlay_ipv4(quint32(p.virtualId));
    const QString ownText = u32ToDottedIpv4(own);
    if (!p.ipv4.isEmpty() && p.ipv4 != u"0.0.0.0" && p.ipv4 != ownText)
        return QStringLiteral("its ipv4 %1 is not %2, the overlay address of its virtual id")
            .arg(shown(p.ipv4), ownText);
    if (ownText == context.ownIpv4)
        return QStringLiteral("its address %1 is this device's own").arg(ownText);
    if (context.neverRouted.contains(own))
        return QStringLiteral("its address %1 is the coordination server's or a relay's")
            .arg(ownText);
    return {};
}

}  // namespace

PeerCheckResult checkPeerRecords(const QList<service_client::PeerConfig>& list,
                                 const PeerCheckContext& context) {
    PeerCheckResult out;
    out.peers.reserve(list.size());
    QSet<qint64> seen;
    seen.reserve(list.size());
    for (const auto& p : list) {
        QString why = refusal(p, context);
        if (why.isEmpty() && seen.contains(p.virtualId))
            why = QStringLiteral("an earlier device of the list has the same virtual id");
        if (why.isEmpty()) {
            seen.insert(p.virtualId);
            out.peers.append(p);
            if (p.endpoints.size() > kMaxPeerEndpoints)
                out.peers.back().endpoints = p.endpoints.mid(0, kMaxPeerEndpoints);
            continue;
        }
        out.dropped.append(QStringLiteral("peer vid %1 left out: %2").arg(p.virtualId).arg(why));
    }
    return out;
}

QString ownAddressRefusal(const QString& listed) {
    const auto a = dottedIpv4(listed);
    if (!a) return QStringLiteral("%1 is not a dotted IPv4 address").arg(shown(listed));
    if (!vq::in_overlay_v4(*a)) return QStringLiteral("%1 is outside 100.64.0.0/10").arg(listed);
    if (*a == vq::kOverlayV4Prefix)
        return QStringLiteral("100.64.0.0 is the overlay's network address, not a device's");
    return {};
}

QCoro::Task<QSet<quint32>> coordinationServerIpv4s() {
    const QString host = QUrl(coordinatorOrigin()).host();
    if (auto a = dottedIpv4(host)) co_return QSet<quint32>{*a};
    if (host.isEmpty()) co_return QSet<quint32>{};
    // The resolver answers on the loop; a late answer goes to nobody (the context object
    // is gone by then).
    AnyOf answered;
    QSet<quint32> out;
    bool done = false;
    QHostInfo::lookupHost(host, &answered, [&](const QHostInfo& info) {
        for (const QHostAddress& a : info.addresses())
            if (a.protocol() == QAbstractSocket::IPv4Protocol) out.insert(a.toIPv4Address());
        done = true;
        emit answered.fired();
    });
    if (!done) co_await waitAny(&answered, std::chrono::seconds(5));
    co_return out;
}

}  // namespace vq::app
