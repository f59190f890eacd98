#pragma once
// One WireGuard peer: the Noise_IKpsk2 handshake in both roles, the transport keys
// (current, previous, next), cookies and the protocol timers. No threads and no I/O:
// every call takes bytes, reads the injected clock and writes what to send into the
// caller's buffer. One thread at a time may use a Tunnel; the rate limiter it shares
// with the other tunnels of the same local key is synchronised internally.

#include <sys/socket.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto.h"
#include "errors.h"
#include "messages.h"
#include "rate_limiter.h"
#include "replay.h"
#include "vq/common/clock.h"

namespace vq::wg::noise {

// Pre-computed values that depend only on the local static key.
struct StaticIdentity {
    Key32 private_key{};
    Key32 public_key{};
    Hash32 responder_hash{};  // HASH(HASH(HASH(construction) || identifier) || public_key)
    ~StaticIdentity();        // wipes the private key
};
StaticIdentity make_identity(const Key32& private_key);
// One identity for every tunnel of a local key: its public key is derived once.
std::shared_ptr<const StaticIdentity> share_identity(const Key32& private_key);

// What depends only on the static keys of both ends, above all their Diffie-Hellman
// result. Made once for a peer and shared by every tunnel built for it, so a rebuilt
// session costs no key agreement of its own. Either key changing means a new pair: the
// values are never updated in place. Wiped when the last tunnel holding it goes.
struct StaticPair {
    std::shared_ptr<const StaticIdentity> local;
    Key32 peer_public{};
    Key32 static_static{};  // DH(local static, peer static)
    bool static_static_ok = false;
    Hash32 initiation_hash{};  // HASH(HASH(HASH(construction) || identifier) || peer_public)
    Hash32 peer_mac1_key{};
    Hash32 peer_cookie_key{};
    ~StaticPair();
};
std::shared_ptr<const StaticPair> make_static_pair(std::shared_ptr<const StaticIdentity> local,
                                                   const Key32& peer_public);

// Decrypts the initiator's static key of an initiation addressed to `local`
// (mac1 checked). One Diffie-Hellman; no state anywhere changes.
std::optional<Key32> initiation_sender(const StaticIdentity& local, std::span<const uint8_t> msg);

// The part of a handshake initiation that needs only the static values and a fresh
// ephemeral key, both Diffie-Hellman steps included: made ahead of time, away from any
// lock, it leaves a few hashes and one seal for the moment the initiation is due. Each
// is used once; wiped when dropped.
struct PreparedInitiation {
    std::shared_ptr<const StaticPair> pair;  // the keys it was made for
    Key32 ephemeral_private{};
    Key32 ephemeral_public{};
    std::array<uint8_t, 48> sealed_static{};
    Hash32 chaining_key{};  // after the static-static step
    Hash32 hash{};
    Key32 key{};  // seals the timestamp
    ~PreparedInitiation();
};
// Null when a key is of low order.
std::unique_ptr<PreparedInitiation> prepare_initiation(std::shared_ptr<const StaticPair> pair);

// The upper 24 bits of a wire index name the tunnel (its local index), the low 8
// bits count its handshakes, so the keypairs of one tunnel get distinct indices.
constexpr uint32_t tunnel_of_wire_index(uint32_t wire_index) {
    return wire_index >> 8;
}

// A transport message whose header and counter are written but whose payload still
// waits to be encrypted in place (see Tunnel::defer_seals).
struct DeferredSeal {
    Key32 key{};
    uint64_t counter = 0;
    uint8_t* payload = nullptr;  // encrypted in place; the tag follows it
    size_t len = 0;
};
// Encrypts one deferred message; any thread, any order.
void seal_deferred(const DeferredSeal& d);

// A transport message that passed the checks that need the tunnel (its keys, their age,
// a replay check that marks nothing) and waits to be decrypted without the tunnel: the
// receiving key is a copy, so a rekey or a removed tunnel meanwhile cannot pull it away.
struct DeferredOpen {
    Key32 key{};
    uint32_t receiver = 0;  // the wire index that chose the keys
    uint64_t counter = 0;
    const uint8_t* sealed = nullptr;  // ciphertext and tag
    size_t sealed_len = 0;
    uint8_t* plain = nullptr;  // sealed_len - 16 bytes; may be `sealed` itself
    bool opened = false;       // set by open_deferred when the tag held
};
// Decrypts one deferred message; any thread, any order.
void open_deferred(DeferredOpen& d);

class Tunnel {
  public:
    static constexpr size_t kMaxQueued = 64;

    // While a list is set, transport messages from encapsulate() get their header and
    // counter at once, but their encryption is appended to the list: the caller seals
    // them (seal_deferred) before anything of them is sent. Null: sealed at once.
    // `now` is the batch's time, taken for every message of it instead of the clock's
    // (the messages of one batch go out within microseconds of each other).
    void defer_seals(std::vector<DeferredSeal>* list, std::optional<vq::Instant> now = {}) {
        defer_ = list;
        batch_now_ = list ? now : std::nullopt;
    }

    // While held, the transport messages received take the time of the first of them
    // that asks for it instead of reading the clock each (a run of them arrives within
    // microseconds); the caller lets go at the end of its run (ReceiveTimeHold below).
    void hold_receive_time() { rx_held_ = true; }
    void release_receive_time() {
        rx_held_ = false;
        rx_now_.reset();
    }
    bool receive_time_held() const { return rx_held_; }

    Tunnel(const Key32& static_private, const Key32& peer_public,
           std::optional<Key32> preshared_key, std::optional<uint16_t> persistent_keepalive,
           uint32_t index, std::shared_ptr<RateLimiter> rate_limiter = nullptr,
           std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared());
    Tunnel(std::shared_ptr<const StaticPair> pair, std::optional<Key32> preshared_key,
           std::optional<uint16_t> persistent_keepalive, uint32_t index,
           std::shared_ptr<RateLimiter> rate_limiter = nullptr,
           std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared());
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // Encrypts one IP packet; dst needs packet size + 32 bytes (148 at least, for the
    // initiation sent instead while no keys are usable; the packet is then queued).
    TunnResult encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> dst);
    // The same while the current keys may send: dst needs only packet size + 32 bytes
    // (the packet may lie in it already, 16 bytes in). Done, with nothing written and
    // nothing queued, when they may not: encapsulate() then takes the packet.
    TunnResult seal_current(std::span<const uint8_t> packet, std::span<uint8_t> dst);
    // Processes one datagram from the peer. `src` is its sender when known (nullptr on a
    // relayed path: mac1 is still checked, the cookie logic is skipped). dst needs
    // max(datagram size, 148) bytes; a queued packet is sent after a completed
    // handshake only when it fits.
    TunnResult decapsulate(const sockaddr* src, std::span<const uint8_t> datagram,
                           std::span<uint8_t> dst);
    // decapsulate() of a transport message in two steps, so that the decryption can run
    // elsewhere in between: begin_open checks and fills `d` (Done) and changes nothing;
    // finish_open, after open_deferred, takes the replay window's check-and-mark and the
    // rest, and gives what decapsulate() would have given. The plaintext lies at
    // `d.plain`, which must be the start of `dst`. Keys changed in between (rekeyed away,
    // another tunnel) give NoCurrentSession; a failed tag never marks the window.
    TunnResult begin_open(std::span<const uint8_t> msg, uint8_t* plain, DeferredOpen& d) const;
    TunnResult finish_open(const DeferredOpen& d, std::span<uint8_t> dst);

    // Without force, nothing (Done) while an initiation sent less than 5 s ago is unanswered.
    TunnResult format_handshake_initiation(std::span<uint8_t> dst, bool force);
    // Keepalives, handshake retries, rekeying, giving up and key expiry. dst: 148 bytes.
    // Gives at most one message. Without `may_initiate`, a handshake initiation that is
    // due is not made (Done): it stays due, and a later call makes it.
    TunnResult update_timers(std::span<uint8_t> dst, bool may_initiate = true);
    // The next initiations, whatever asks for them, start from prepared ones made for this
    // tunnel's keys (one made for others is never used). It keeps up to kMaxPrepared: a
    // retry of its own and a forced initiation may fall due together.
    static constexpr size_t kMaxPrepared = 2;
    void offer_prepared(std::unique_ptr<PreparedInitiation> p);
    size_t prepared_count() const { return prepared_.size(); }
    // For a session that replaces this one with the same keys.
    std::vector<std::unique_ptr<PreparedInitiation>> take_prepared() {
        return std::move(prepared_);
    }

    // Encrypts the oldest queued packet, if any can be sent now (Done otherwise).
    TunnResult dequeue_packet(std::span<uint8_t> dst);
    size_t queued_front_size() const { return queue_.empty() ? 0 : queue_.front().size(); }
    size_t queued_count() const { return queue_.size(); }

    uint32_t local_index() const { return index_; }
    // Whether a response, cookie reply or transport message with this receiver index
    // is addressed to this tunnel (cheap; no state is touched).
    bool owns_wire_index(uint32_t wire_index) const {
        return tunnel_of_wire_index(wire_index) == (index_ & 0xFFFFFFu);
    }
    const Key32& peer_public() const { return pair_->peer_public; }
    const std::shared_ptr<const StaticPair>& statics() const { return pair_; }
    const std::shared_ptr<RateLimiter>& rate_limiter() const { return limiter_; }

    bool has_current_session() const;
    bool handshake_in_flight() const { return init_.active; }
    std::optional<vq::Instant> last_handshake() const { return last_key_derived_; }
    // For tests: a digest over every piece of mutable state (keys included), to show that
    // a rejected datagram left the tunnel exactly as it was.
    Hash32 state_fingerprint() const;

  private:
    struct Keypair {
        bool present = false;
        Key32 send{};
        Key32 recv{};
        uint32_t local_index = 0;
        uint32_t remote_index = 0;
        uint64_t send_counter = 0;
        ReplayWindow replay;
        vq::Instant created{};
        bool initiator = false;
        bool rekey_on_receive_asked = false;
        void clear();
    };
    struct InitiatorState {
        bool active = false;
        uint32_t local_index = 0;
        Hash32 hash{};
        Hash32 chaining_key{};
        Key32 ephemeral_private{};
        vq::Instant sent_at{};
        Mac16 mac1{};
        void clear();
    };

    TunnResult handle_initiation(const sockaddr* src, std::span<const uint8_t> msg,
                                 std::span<uint8_t> dst);
    TunnResult handle_response(const sockaddr* src, std::span<const uint8_t> msg,
                               std::span<uint8_t> dst);
    TunnResult handle_cookie_reply(std::span<const uint8_t> msg);
    TunnResult handle_data(std::span<const uint8_t> msg, std::span<uint8_t> dst);
    // The checks before a transport message's decryption; Done when it may be opened.
    TunnResult check_data(std::span<const uint8_t> msg, const Keypair*& kp) const;
    // What follows a transport message's authentication: the window marked, keys
    // confirmed, timers; the plaintext is the first `plain_len` bytes of `dst`.
    TunnResult accept_data(Keypair* kp, uint64_t counter, size_t plain_len, std::span<uint8_t> dst);
    const Keypair* keypair_for(uint32_t wire_index) const;

    TunnResult new_initiation(std::span<uint8_t> dst);
    TunnResult seal_data(Keypair& kp, std::span<const uint8_t> packet, std::span<uint8_t> dst);
    TunnResult after_handshake_send(std::span<uint8_t> dst);
    bool usable(const Keypair& kp, vq::Instant now) const;
    void write_macs(uint8_t* msg, size_t size, Mac16& mac1_out);
    uint32_t next_wire_index();
    void queue_packet(std::span<const uint8_t> packet);
    void wipe_all_keys();
    Keypair* keypair_for(uint32_t wire_index);

    std::shared_ptr<vq::Clock> clock_;
    std::shared_ptr<RateLimiter> limiter_;
    std::shared_ptr<const StaticPair> pair_;  // never null
    std::vector<std::unique_ptr<PreparedInitiation>> prepared_;
    Key32 psk_{};
    uint16_t persistent_keepalive_ = 0;
    uint32_t index_;
    uint8_t handshake_seq_ = 0;
    std::vector<DeferredSeal>* defer_ = nullptr;
    std::optional<vq::Instant> batch_now_;
    bool rx_held_ = false;
    mutable std::optional<vq::Instant> rx_now_;  // the held receive time, once read
    vq::Instant receive_now() const {
        if (!rx_held_) return clock_->now();
        if (!rx_now_) rx_now_ = clock_->now();
        return *rx_now_;
    }

    Keypair current_, previous_, next_;
    InitiatorState init_;
    std::optional<vq::Instant> attempt_started_;
    uint32_t retry_jitter_ms_ = 0;
    bool want_handshake_ = false;

    std::array<uint8_t, 12> last_peer_timestamp_{};  // newest accepted initiation time
    std::array<uint8_t, 12> last_sent_timestamp_{};
    // The last initiation we answered (up to mac2), where it came from, and our answer: a
    // repeat of the same initiation from the same place while our keys from it are
    // unconfirmed gets the same answer again, which costs nothing and saves a handshake
    // when the first answer was lost. A copy from anywhere else gets nothing: anyone on
    // the path can send it again, and an answered handshake moves the peer's path to
    // its sender.
    struct Origin {
        sa_family_t family = AF_UNSPEC;  // AF_UNSPEC: relayed, no address
        std::array<uint8_t, 16> address{};
        uint16_t port = 0;
        uint32_t flow = 0;
        uint32_t scope = 0;
        static Origin of(const sockaddr* src);
        bool operator==(const Origin&) const = default;
    };
    std::array<uint8_t, kInitMac2> answered_init_{};
    Origin answered_from_;
    std::array<uint8_t, kResponseSize> answer_{};
    bool have_answer_ = false;
    Mac16 last_response_mac1_{};
    uint32_t last_response_index_ = 0;

    Mac16 cookie_{};
    std::optional<vq::Instant> cookie_received_;

    std::optional<vq::Instant> keepalive_due_;
    std::optional<vq::Instant> new_handshake_due_;
    vq::Instant last_sent_;
    std::optional<vq::Instant> last_key_derived_;

    std::deque<std::vector<uint8_t>> queue_;
};

// The tunnels whose receive time one run of received messages holds, let go of when
// the run ends (with the lock that guards them still held). Beyond kMax tunnels in one
// run the rest read the clock for each message as before.
class ReceiveTimeHold {
  public:
    static constexpr size_t kMax = 8;
    ReceiveTimeHold() = default;
    ~ReceiveTimeHold() {
        for (size_t i = 0; i < count_; ++i) held_[i]->release_receive_time();
    }
    ReceiveTimeHold(const ReceiveTimeHold&) = delete;
    ReceiveTimeHold& operator=(const ReceiveTimeHold&) = delete;
    void hold(Tunnel& t) {
        if (t.receive_time_held() || count_ == kMax) return;
        t.hold_receive_time();
        held_[count_++] = &t;
    }

  private:
    std::array<Tunnel*, kMax> held_{};
    size_t count_ = 0;
};

}  // namespace vq::wg::noise
