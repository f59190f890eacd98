#include "wireguard/exit/exit_gateway.h"

#include <cstring>

#include "usernat/tcp_namespace.h"
#include "vq/common/bytes.h"
#include "vq/common/ip_packet.h"
#include "vq/common/overlay.h"
#include "vq/mesh/data_plane.h"
#include "wireguard/data_plane/outbound.h"
#include "wireguard/wg_session.h"

namespace vq::wg {

namespace {

std::string optional_text(const std::optional<uint32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}
std::string optional_text(const std::optional<SockAddr>& v) {
    return v ? "Some(" + v->to_string() + ")" : "None";
}

std::string address_text(const Ipv6Bytes& a, bool v4) {
    if (v4) return vq::ipv4_text(vq::load_be32(a.data() + 12));
    in6_addr six{};
    std::memcpy(six.s6_addr, a.data(), 16);
    return vq::ipv6_text(six);
}

// The peer of a reply: the one noted as the client of its destination, else the peer
// with a route to it. The packets of a run mostly go to one destination: a packet with
// the last one's destination and client goes where the last one went.
class ReplyPeerOf final : public PeerOf {
  public:
    ReplyPeerOf(std::span<const std::optional<uint32_t>> via, std::span<const Ipv6Bytes> dst,
                std::span<const bool> v4)
        : via_(via), dst_(dst), v4_(v4) {}

    PeerSession* find(PeersGroup& peers, size_t i, std::span<const uint8_t>)
        VQ_REQUIRES(peers.mu) override {
        if (last_ && i == *last_ + 1 && dst_[i] == dst_[*last_] && via_[i] == via_[*last_]) {
            last_ = i;
            return last_peer_;
        }
        last_ = i;
        last_peer_ = lookup(peers.table, i);
        return last_peer_;
    }

  private:
    PeerSession* lookup(PeerTable& table, size_t i) const {
        if (via_[i])
            if (auto it = table.find(*via_[i]); it != table.end()) return &it->second;
        const uint32_t dst4 = vq::load_be32(dst_[i].data() + 12);
        for (auto& [vid, peer] : table)
            for (const auto& r : peer.routes)
                if (v4_[i] ? r.ipv4 == dst4 : r.ipv6 == dst_[i]) return &peer;
        return nullptr;
    }

    std::span<const std::optional<uint32_t>> via_;
    std::span<const Ipv6Bytes> dst_;
    std::span<const bool> v4_;
    std::optional<size_t> last_;
    PeerSession* last_peer_ = nullptr;
};

}  // namespace

ReplySink::ReplySink(const std::shared_ptr<DataPlaneState>& state)
    : st_(state), batch_(std::make_unique<TxBatch>()) {}

ReplySink::~ReplySink() = default;

void ReplySink::add(std::span<const uint8_t> packet) {
    vq::IpPacketView ip(packet);
    if (!ip.v4() && !ip.v6()) return;
    // The NAT's namespace sends nothing larger than its MTU (1280), far below a slot.
    if (packet.size() > TxBatch::kSlot) return;
    if (batch_->count == TxBatch::kMax) flush();
    const size_t i = batch_->count;
    if (i == 0) first_ = count_;
    ++count_;
    Ipv6Bytes& key = dst_[i];
    v4_[i] = ip.v4();
    if (v4_[i]) {
        key = Ipv6Bytes{};
        key[10] = key[11] = 0xff;
        vq::store_be32(key.data() + 12, ip.v4_destination());
    } else {
        std::memcpy(key.data(), ip.v6_destination().data(), 16);
    }
    std::memcpy(batch_->next_slot().data(), packet.data(), packet.size());
    batch_->place(packet.size());
}

void ReplySink::end_run() {
    flush();
}

void ReplySink::flush() {
    TxBatch& b = *batch_;
    if (b.count == 0) return;
    auto st = st_.lock();
    if (!st) {
        b.reset();
        return;
    }
    // Step 2: the clients of the batch's destinations, under one lock.
    std::array<std::optional<uint32_t>, TxBatch::kMax> via;
    {
        vq::MutexLock g(st->exit.mu);
        for (size_t i = 0; i < b.count; ++i) {
            if (i > 0 && dst_[i] == dst_[i - 1]) {
                via[i] = via[i - 1];
                continue;
            }
            auto it = st->exit.clients.find(dst_[i]);
            via[i] =
                it != st->exit.clients.end() ? std::optional<uint32_t>(it->second) : std::nullopt;
        }
    }
    // Steps 3 and 4, as the outbound path takes its own batches.
    const Instant now = st->now();
    ReplyPeerOf peer_of(std::span<const std::optional<uint32_t>>(via.data(), b.count),
                        std::span<const Ipv6Bytes>(dst_.data(), b.count),
                        std::span<const bool>(v4_.data(), b.count));
    b.stage(*st, now, peer_of);
    b.seal();
    b.send(*st, now);

    // Replies 1 to 5 are logged, whatever became of them, then one a minute.
    for (size_t i = 0; i < b.count; ++i) {
        const uint64_t n = first_ + i + 1;
        if (n > kReplyLogFirst && last_line_ && now - *last_line_ < kReplyLogPeriod) {
            ++unlogged_;
            continue;
        }
        const std::string more =
            unlogged_ ? " (" + std::to_string(unlogged_) + " more since last log)" : "";
        last_line_ = now;
        unlogged_ = 0;
        const TxBatch::Staged& s = b.staged[i];
        std::string dst = address_text(dst_[i], v4_[i]);
        if (!s.vid) {
            st->log("usernat: reply #" + std::to_string(n) + " DROPPED — no peer route for dst " +
                    dst + " (via_vid=" + optional_text(via[i]) + ")" + more);
            continue;
        }
        if (s.bytes == 0) {
            st->log("usernat: reply #" + std::to_string(n) + " for vid " + std::to_string(*s.vid) +
                    " dst " + dst + " not encapsulable" + more);
            continue;
        }
        std::optional<SockAddr> confirmed;
        {
            vq::MutexLock g(st->peers.mu);
            if (auto it = st->peers.table.find(*s.vid); it != st->peers.table.end())
                confirmed = it->second.confirmed_endpoint;
        }
        bool relay = st->relay.link_copy().has_value();
        st->log("usernat: reply #" + std::to_string(n) + " -> vid " + std::to_string(*s.vid) +
                " (" + std::to_string(s.bytes) + " B) dst " + dst + " (confirmed=" +
                optional_text(confirmed) + ", relay=" + (relay ? "true" : "false") + ")" + more);
    }
    b.reset();
}

Result<void> DataPlane::set_exit_gateway(bool enabled) {
    DataPlaneState& st = *state_;
    {
        vq::MutexLock g(st.vpn.mu);
        if (st.vpn.state.gateway_on == enabled) return {};
    }
    // The NAT's namespace is built and torn down outside `vpn` and `exit`, which the
    // packet threads take all the time; only the swap happens under them. Calls are
    // serialised by the tunnel state's lock, so the check above still holds.
    if (!enabled) {
        std::shared_ptr<UserNat> old;
        {
            vq::MutexLock g(st.vpn.mu);
            old = st.exit.take_nat();
            st.vpn.state.gateway_on = false;
        }
        st.log("data_plane: exit gateway OFF");
        old.reset();
        return {};
    }
    usernat::EngineOptions o;
    o.clock = st.clock;
    o.max_flows_per_client = options_.exit_flows_per_client;
    o.max_flows_total = options_.exit_flows_total;
    auto nat =
        usernat::UserNat::start(std::make_unique<ReplySink>(state_), st.log_line, std::move(o));
    if (!nat) return fail("exit gateway start failed: " + nat.error().text);
    {
        vq::MutexLock g(st.vpn.mu);
        vq::MutexLock e(st.exit.mu);
        st.exit.usernat = std::make_shared<ExitNat>(std::move(*nat));
        st.vpn.state.gateway_on = true;
    }
    st.log("data_plane: exit gateway ON (userspace NAT)");
    return {};
}

void remove_stale_exit_namespaces(const LogFn& log) {
    usernat::TcpNamespace::remove_stale(*SystemToolRunner::shared(), log);
}

}  // namespace vq::wg
