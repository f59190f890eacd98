#pragma once
// Proof from outside that this device's mapped TCP 443 port leads to its own relay: a
// dial to its public address and mapped port (back in through the router), TLS pinned to
// its own certificate, the relay upgrade. The outcome decides whether the port is handed
// out to the relay pool.
#include <chrono>
#include <string>
#include <variant>

#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

struct Attestation {
    enum class Kind { Verified, Poisoned, Dead, Unproven };
    Kind kind = Kind::Unproven;
    std::string text;  // why; empty for Verified

    std::string describe() const;
    // Verified and Unproven leave the port in the pool; the others take it out.
    bool usable() const { return kind == Kind::Verified || kind == Kind::Unproven; }
};

struct AttestLimits {
    std::chrono::milliseconds connect{4000};
    std::chrono::milliseconds io{5000};  // each read and write
};

Attestation attest_443(const vq::net::SockAddr& addr, const Key32& pin, AttestLimits limits = {});
// An error after the TCP connection was made.
Attestation classify_after_connect(const Error& error);

}  // namespace vq::wg
