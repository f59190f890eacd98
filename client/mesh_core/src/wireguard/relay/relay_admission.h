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
// seats of it and one network (an IPv4 /24, an IPv6 /64) only a few more. When the pool
// is full, a newcomer takes over the seat of the longest waiting connection of the
// network that holds the most seats, whose socket is shut down: idle strangers cannot
// keep out a device that sends its upgrade and proof promptly, and a flood of new ones
// from a few networks takes over its own seats before that device's. A newcomer from an
// address or network over its share is closed at once, without a byte.
//
// Thread-safe: the accept thread admits, each connection's thread proves and releases.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

struct RelayAdmissionLimits {
    uint32_t proven = 512;      // connections of devices that proved their key
    uint32_t unproven = 64;     // connections still without a proof, from anywhere
    uint32_t per_source = 8;    // ... of those, from one address
    uint32_t per_network = 16;  // ... from one IPv4 /24 or IPv6 /64
};

class RelayAdmission : public std::enable_shared_from_this<RelayAdmission> {
  public:
    using Source = std::array<uint8_t, 16>;

    // One connection's seat; gives it back when dropped.
    class Slot {
      public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // Moves the connection to the proven pool; false (and it stays unproven) when
        // that pool is full, or when a newcomer took its seat meanwhile. Proving twice is
        // one proof.
        bool prove();
        bool proven() const { return proven_; }
        // A newcomer took its unproven seat (its socket was shut down then).
        bool taken_over() const;

      private:
        friend class RelayAdmission;
        Slot(std::shared_ptr<RelayAdmission> owner, uint64_t seq)
            : owner_(std::move(owner)), seq_(seq) {}
        std::shared_ptr<RelayAdmission> owner_;
        uint64_t seq_ = 0;
        bool proven_ = false;
    };

    static std::shared_ptr<RelayAdmission> create(RelayAdmissionLimits limits = {});

    // A seat in the unproven pool for a connection from `source` (its port is ignored),
    // taken over from another unproven connection when the pool is full (see above);
    // nothing when the source's or its network's share is full. `fd`, when given, is the
    // connection's socket: it is shut down should a newcomer take the seat over (a copy
    // of it is held until then, so the number is never one the process reused).
    std::optional<Slot> admit(const vq::net::SockAddr& source, int fd = -1);

    uint32_t proven() const;
    uint32_t unproven() const;
    uint32_t unproven_from(const vq::net::SockAddr& source) const;
    uint32_t unproven_from_network(const vq::net::SockAddr& source) const;
    // Unproven seats taken over by newcomers so far.
    uint64_t taken_over() const;
    const RelayAdmissionLimits& limits() const { return limits_; }

  private:
    explicit RelayAdmission(RelayAdmissionLimits limits) : limits_(limits) {}
    struct SourceHash {
        size_t operator()(const Source& s) const;
    };
    // An unproven connection, by its admission number (oldest first).
    struct Waiting {
        Source source{};
        Source network{};
        int fd = -1;  // a duplicate of its socket, or -1
    };
    static Source source_of(const vq::net::SockAddr& a);
    static Source network_of(const Source& source);
    // Removes an unproven entry and its counts; the caller holds mu_.
    void forget_locked(std::map<uint64_t, Waiting>::iterator it);
    void release(const Slot& slot);
    bool prove(const Slot& slot);
    bool waiting(uint64_t seq) const;

    const RelayAdmissionLimits limits_;
    mutable std::mutex mu_;  // guards everything below
    uint32_t proven_ = 0;
    uint64_t next_seq_ = 1;
    uint64_t taken_over_ = 0;
    std::map<uint64_t, Waiting> waiting_;                          // the unproven pool
    std::unordered_map<Source, uint32_t, SourceHash> by_source_;   // unproven only
    std::unordered_map<Source, uint32_t, SourceHash> by_network_;  // unproven only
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
