#pragma once
// Who may hold a connection of the TCP 443 relay server. Anyone can open a connection
// and ask for the upgrade, but only a device whose key the relay serves can prove it
// (relay/registration.h). So a connection is unproven from its accept until its proof,
// and proven from then on, and the two kinds never share seats:
//
//   accept --admit()--> unproven  (a small pool, a few per address and per network)
//                          |  proof (Slot::prove)
//                          v
//                       proven    (the large pool; only devices with a key reach it)
//
// Strangers without a key can fill the unproven pool at most, one address only its few
// seats of it and one network (an IPv4 /24, an IPv6 /64) only a few more. A newcomer
// from an address or a network that holds its share takes over a seat of that same
// address or network: a flood behind one address (a hotel's NAT) or from one network
// (an office, a carrier's NAT pool) churns only its own seats, and a device among them
// still gets one. When the whole pool is full, a newcomer takes over a seat of those
// that have got least far in the whole pool, and of those a seat of the network that
// holds the most: strangers that only hold connections, from however many networks,
// churn among themselves before a device in the middle of its handshake loses its seat,
// and a flood from a few networks that talks takes over its own seats, never those of a
// device that came alone.
//
// How far a connection has got:
//
//   idle        nothing received yet
//   spoke       the client has sent its first bytes (a TLS hello)
//   handshaken  it completed the TLS handshake, which bytes alone never do
//   upgraded    it asked for the upgrade
//   challenged  it asked to register a key this relay serves and was challenged
//
// A connection in its first moments (`fresh`) counts as having spoken: a device sends its
// hello at once, but it may not have arrived when the next newcomer is admitted, and a
// flood that talks must not take its seat meanwhile. Within an address, a network, or the
// network chosen in a full pool, the seat that goes is the one of the connection that
// has got least far, of those one that has really sent nothing (else a flood of silent
// newcomers, each fresh when the next comes, would stand level with a device that has
// sent its hello, and outwait it), and of those the one that has waited longest;
// and its socket is shut down once the connection has had a short hold since its
// accept: a flood that dials again whenever it is closed churns no faster than that,
// and a device whose seat went meanwhile may still prove its key within the hold and
// move to the proven pool. A device sends its hello at once, its request with the end
// of the handshake and its registration right after the upgrade, so a stranger must go
// as far as the device has to compete with it: one that completes a handshake spends
// the relay's work on it, and only one that names a served key meets a device in the
// proof phase. Taken-over connections waiting for their hold are
// as many as the unproven pool at most; beyond that the earliest is shut down at once.
//
// Thread-safe: the accept thread admits; each connection's thread tells how far it got,
// proves and releases.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "vq/common/clock.h"
#include "vq/common/mutex.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

struct RelayAdmissionLimits {
    uint32_t proven = 512;      // connections of devices that proved their key
    uint32_t unproven = 64;     // connections still without a proof, from anywhere
    uint32_t per_source = 8;    // ... of those, from one address
    uint32_t per_network = 16;  // ... from one IPv4 /24 or IPv6 /64
    // A connection whose seat was taken over keeps its socket this long from its
    // accept; at most `unproven` of them wait so at once.
    Duration hold = std::chrono::seconds(2);
    // A connection this young counts as having spoken when seats are compared.
    Duration fresh = std::chrono::milliseconds(50);
};

class RelayAdmission : public std::enable_shared_from_this<RelayAdmission> {
  public:
    using Source = std::array<uint8_t, 16>;
    // How far an unproven connection has got (see above); only ever raised.
    enum class Progress : uint8_t { idle, spoke, handshaken, upgraded, challenged };

    // One connection's seat; gives it back when dropped.
    class Slot {
      public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // Moves the connection to the proven pool; false (and it stays unproven) when
        // that pool is full, or when its seat was taken over and its socket shut down
        // meanwhile. Proving twice is one proof.
        bool prove();
        bool proven() const { return proven_; }
        // A newcomer took its unproven seat (its socket is shut down once its hold ends).
        bool taken_over() const;
        // The connection got this far; nothing for one proven or taken over.
        void advance(Progress p);
        // How far it got as its thread told; none once proven or taken over.
        std::optional<Progress> progress() const;

      private:
        friend class RelayAdmission;
        Slot(std::shared_ptr<RelayAdmission> owner, uint64_t seq)
            : owner_(std::move(owner)), seq_(seq) {}
        std::shared_ptr<RelayAdmission> owner_;
        uint64_t seq_ = 0;
        bool proven_ = false;
    };

    static std::shared_ptr<RelayAdmission> create(
        RelayAdmissionLimits limits = {},
        std::shared_ptr<vq::Clock> clock = vq::SystemClock::shared());

    // A seat in the unproven pool for a connection from `source` (its port is ignored),
    // taken over from another unproven connection when its address's or network's share
    // or the pool is full (see above); nothing only when a limit is 0. `fd`, when given,
    // is the connection's socket: bytes already waiting there count as spoken, and it is
    // shut down should a newcomer take the seat over (a copy of it is held until then,
    // so the number is never one the process reused).
    std::optional<Slot> admit(const vq::net::SockAddr& source, int fd = -1);
    // Shuts down the sockets of taken-over seats whose hold has ended (admit does too).
    void shut_due();

    uint32_t proven() const;
    uint32_t unproven() const;
    uint32_t unproven_from(const vq::net::SockAddr& source) const;
    uint32_t unproven_from_network(const vq::net::SockAddr& source) const;
    // Unproven seats taken over by newcomers so far, and those of them whose sockets
    // wait for the end of their hold now.
    uint64_t taken_over() const;
    uint32_t held_after_takeover() const;
    const RelayAdmissionLimits& limits() const { return limits_; }

  private:
    RelayAdmission(RelayAdmissionLimits limits, std::shared_ptr<vq::Clock> clock)
        : limits_(limits), clock_(std::move(clock)) {}
    struct SourceHash {
        size_t operator()(const Source& s) const;
    };
    // An unproven connection, by its admission number (oldest first).
    struct Waiting {
        Source source{};
        Source network{};
        int fd = -1;  // a duplicate of its socket, or -1
        Progress progress = Progress::idle;
        Instant admitted{};
    };
    // A connection whose seat was taken over, until its socket is shut down.
    struct Leaving {
        int fd = -1;
        Instant shut_at{};
    };
    using WaitingMap = std::map<uint64_t, Waiting>;
    static Source source_of(const vq::net::SockAddr& a);
    static Source network_of(const Source& source);
    // Removes an unproven entry and its counts, and gives back its descriptor.
    int forget_locked(WaitingMap::iterator it) VQ_REQUIRES(mu_);
    // How far `w` counts as having got now: unread bytes count as spoken, and so does
    // a fresh connection, which goes before those that really spoke.
    struct Standing {
        Progress progress = Progress::idle;
        bool silent = true;  // nothing received from it yet
        // Less is nearer to going.
        bool operator<(const Standing& o) const {
            if (progress != o.progress) return progress < o.progress;
            return silent && !o.silent;
        }
        bool operator==(const Standing&) const = default;
    };
    Standing standing_locked(Waiting& w, Instant now) VQ_REQUIRES(mu_);
    // Of the entries whose `field` is `value`, the one to take over: the least
    // standing (progress, then silence), then the longest wait.
    WaitingMap::iterator next_to_go_locked(Source Waiting::*field, const Source& value, Instant now)
        VQ_REQUIRES(mu_);
    // With the pool full: the least progress in the whole pool, then the network that
    // holds the most seats, then silence, then the longest wait.
    WaitingMap::iterator next_to_go_in_pool_locked(Instant now) VQ_REQUIRES(mu_);
    // Takes `it`'s seat away; its socket is shut down now or when its hold ends.
    void take_over_locked(WaitingMap::iterator it, Instant now) VQ_REQUIRES(mu_);
    void shut_due_locked(Instant now) VQ_REQUIRES(mu_);
    void release(const Slot& slot);
    bool prove(const Slot& slot);
    bool waiting(uint64_t seq) const;
    void advance(uint64_t seq, Progress p);
    std::optional<Progress> progress(uint64_t seq) const;

    const RelayAdmissionLimits limits_;
    const std::shared_ptr<vq::Clock> clock_;
    mutable vq::Mutex mu_;
    uint32_t proven_ VQ_GUARDED_BY(mu_) = 0;
    uint64_t next_seq_ VQ_GUARDED_BY(mu_) = 1;
    uint64_t taken_over_ VQ_GUARDED_BY(mu_) = 0;
    WaitingMap waiting_ VQ_GUARDED_BY(mu_);  // the unproven pool
    std::map<uint64_t, Leaving> leaving_ VQ_GUARDED_BY(mu_);
    std::unordered_map<Source, uint32_t, SourceHash> by_source_ VQ_GUARDED_BY(mu_);  // unproven
    std::unordered_map<Source, uint32_t, SourceHash> by_network_ VQ_GUARDED_BY(mu_);
};

// The relay stream's rule for one upgraded connection: its key proven within the
// deadline from the 101, and a seat in the proven pool then, or it goes.
class ProofWait {
  public:
    enum class Verdict {
        waiting,   // no proof yet, the deadline still ahead
        entered,   // proven just now, with a proven seat: told of once
        in,        // proven earlier
        no_proof,  // the deadline passed without a proof
        no_seat,   // proven while every proven seat was taken
    };
    // Without a slot the connection has its proven seat already.
    ProofWait(std::shared_ptr<RelayAdmission::Slot> slot, Instant upgraded, Duration deadline)
        : slot_(std::move(slot)), deadline_(upgraded + deadline) {}

    // `registered`: the connection holds a proven registration now.
    Verdict check(bool registered, Instant now);
    bool proven() const { return proven_; }
    static bool ends(Verdict v) { return v == Verdict::no_proof || v == Verdict::no_seat; }

  private:
    std::shared_ptr<RelayAdmission::Slot> slot_;
    Instant deadline_;
    bool proven_ = false;
};

}  // namespace vq::wg
