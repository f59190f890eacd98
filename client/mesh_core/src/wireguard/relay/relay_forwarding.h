#pragma once
// The personal relay forwarding table: who may register with this device's relay and
// which pairs may talk through it (the allowlist), where each registered key is reached
// now (a UDP address or the outbound queue of one TCP 443 connection), how a client's
// send frame becomes a receive frame for its destination, and when an idle registration
// is forgotten. Payloads are never looked into.
//
// Registration is proven (see relay/registration.h): a registration frame is answered
// with a challenge, and only a valid proof registers the key at the source it came from.
//
// One mutex, held by the caller, guards the whole table; no operation here takes any
// other lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vq/common/clock.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"
#include "vq/schema/peer_records.h"
#include "wireguard/channel.h"
#include "wireguard/relay/registration.h"
#include "wireguard/udp_batch.h"
#include "wireguard/udp_socket.h"

namespace vq::wg {

using FrameSender = BoundedChannel<std::vector<uint8_t>>::Sender;
using FrameReceiver = BoundedChannel<std::vector<uint8_t>>::Receiver;

// Where the frames of one registered key go.
struct UdpSink {
    vq::net::SockAddr addr;
};
struct TcpSink {
    FrameSender queue;  // the connection's outbound queue; offered frames without waiting
    uint64_t conn_id = 0;
};
using RelaySink = std::variant<UdpSink, TcpSink>;

// Receive frames for UDP sinks gathered while a run of send frames is forwarded, to
// leave in segmented runs afterwards.
struct UdpFrameBatch {
    std::vector<uint8_t> buffer;
    std::vector<udp_batch::Datagram> datagrams;
    void clear() {
        buffer.clear();
        datagrams.clear();
    }
};

class RelayForwarding {
  public:
    struct Entry {
        RelaySink sink;
        Instant last_seen;
    };

    // This device's own key and the channel of frames addressed to it.
    void set_local(const Key32& own_key, FrameSender sender) {
        local_ = std::make_pair(own_key, std::move(sender));
    }
    bool has_local() const { return local_.has_value(); }
    // Ends the local delivery, so its receiving thread stops waiting.
    void close_local() {
        if (local_) local_->second.close();
    }
    // This device's static private key: challenges carry its public half and proofs
    // are checked against it. Without it nothing can register.
    void set_static_key(const Key32& private_key, Instant now);

    // Installs the grants, removing the registrations of keys they no longer name
    // (also when nothing changed); true when they differ from those held before.
    bool set_allowlist(RelayAllowlist list);
    const std::optional<RelayAllowlist>& allowlist() const { return allowlist_; }
    // The key stands anywhere in the allowlist (own, a grant's device, any grant's peers).
    bool key_allowed(const Key32& key) const;

    bool register_udp(const Key32& key, const vq::net::SockAddr& addr, Instant now);
    // Takes the queue; it is dropped when the key may not register.
    bool register_tcp(const Key32& key, uint64_t conn_id, FrameSender queue, Instant now);
    void touch_udp(const vq::net::SockAddr& addr, Instant now);
    // Refreshes a key's registration of any kind (a TCP 443 touch frame).
    void touch_key(const Key32& key, Instant now);
    std::optional<Key32> key_for_addr(const vq::net::SockAddr& addr) const;
    void evict_key_udp_addr(const Key32& key);
    // Removes the key's registration only if it is still this connection's.
    void remove_tcp(const Key32& key, uint64_t conn_id);
    // Forgets registrations last heard of strictly more than `max_idle` before `now`.
    void sweep(Instant now, Duration max_idle);

    // A receive frame naming `from`, to `to`'s sink (or to the local channel when `to`
    // is this device). False when the allowlist refuses the pair (counted) or `to` is
    // not registered; a full queue or a failed send still counts as handed over.
    // With `batch`, a frame for a UDP sink is added to it instead of sent.
    bool forward(const Key32& from, const Key32& to, std::span<const uint8_t> payload,
                 UdpSocket& socket, UdpFrameBatch* batch = nullptr);
    // This device talking to one of its registered clients through its own table.
    bool send_from_self(const Key32& to, std::span<const uint8_t> payload, UdpSocket& socket);

    // Proven registration. The challenge for a registration frame of an allowed key
    // (nothing for a refused key or while the challenge rate is spent); registration
    // of the key a proof frame proves for its source.
    std::optional<relay::Challenge> registration_challenge(const Key32& key,
                                                           const relay::RegistrationSource& source,
                                                           Instant now);
    bool register_proven_udp(std::span<const uint8_t> proof, const vq::net::SockAddr& addr,
                             Instant now);
    // The key a proof registered for the connection, if any.
    std::optional<Key32> register_proven_tcp(std::span<const uint8_t> proof, uint64_t conn_id,
                                             FrameSender queue, Instant now);

    // Sends refused by the allowlist since the last call; resets the count.
    uint64_t take_denied_sends() { return std::exchange(denied_sends_, 0); }
    uint64_t denied_sends() const { return denied_sends_; }
    const Entry* entry(const Key32& key) const;
    size_t registered() const { return sinks_.size(); }

  private:
    void remove(const Key32& key);

    std::optional<RelayAllowlist> allowlist_;
    std::unordered_map<Key32, Entry, Key32Hash> sinks_;
    std::unordered_map<vq::net::SockAddr, Key32> addr_keys_;
    uint64_t denied_sends_ = 0;
    std::optional<std::pair<Key32, FrameSender>> local_;
    std::unique_ptr<relay::RegistrationGate> gate_;
};

// The allow rule: both keys own, or a grant of either names the other.
bool allows(const RelayAllowlist& list, const Key32& a, const Key32& b);

}  // namespace vq::wg
