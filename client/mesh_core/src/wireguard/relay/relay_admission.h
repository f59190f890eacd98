#pragma once
// Who may hold a connection of the TCP 443 relay server. Anyone can open a connection
// and ask for the upgrade, but only a device whose key the relay serves can prove it
// (relay/registration.h). So a connection is unproven from its accept until its proof,
// and proven from then on, and the two kinds never share seats:
//
//   accept --admit()--> unproven  (a small pool, a few per source address)
//                          |  proof (Slot::prove)
//                          v
//                       proven    (the large pool; only devices with a key reach it)
//
// Strangers without a key can fill the unproven pool at most, and one source address
// only its few seats of it, so a device that proves its key is never locked out by them.
// The server closes a connection that is refused a seat at once, without a byte.
//
// Thread-safe: the accept thread admits, each connection's thread proves and releases.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vq/common/clock.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

struct RelayAdmissionLimits {
    uint32_t proven = 512;    // connections of devices that proved their key
    uint32_t unproven = 64;   // connections still without a proof, from anywhere
    uint32_t per_source = 8;  // ... of those, from one address
};

class RelayAdmission : public std::enable_shared_from_this<RelayAdmission> {
  public:
    // One connection's seat; gives it back when dropped.
    class Slot {
      public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // Moves the connection to the proven pool; false (and it stays unproven) when
        // that pool is full. Proving twice is one proof.
        bool prove();
        bool proven() const { return proven_; }

      private:
        friend class RelayAdmission;
        using Source = std::array<uint8_t, 16>;
        Slot(std::shared_ptr<RelayAdmission> owner, const Source& source)
            : owner_(std::move(owner)), source_(source) {}
        std::shared_ptr<RelayAdmission> owner_;
        Source source_{};
        bool proven_ = false;
    };

    static std::shared_ptr<RelayAdmission> create(RelayAdmissionLimits limits = {});

    // A seat in the unproven pool for a connection from `source` (its port is ignored);
    // nothing when the pool or the source's share of it is full.
    std::optional<Slot> admit(const vq::net::SockAddr& source);

    uint32_t proven() const;
    uint32_t unproven() const;
    uint32_t unproven_from(const vq::net::SockAddr& source) const;
    const RelayAdmissionLimits& limits() const { return limits_; }

  private:
    explicit RelayAdmission(RelayAdmissionLimits limits) : limits_(limits) {}
    struct SourceHash {
        size_t operator()(const Slot::Source& s) const;
    };
    static Slot::Source source_of(const vq::net::SockAddr& a);
    void release(const Slot& slot);
    bool prove(const Slot& slot);

    const RelayAdmissionLimits limits_;
    mutable std::mutex mu_;  // guards the counts below
    uint32_t proven_ = 0;
    uint32_t unproven_ = 0;
    std::unordered_map<Slot::Source, uint32_t, SourceHash> by_source_;  // unproven only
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
