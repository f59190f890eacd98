#pragma once
// The exit probe: a DNS query over UDP, as it would leave this device's overlay address
// for a public resolver, sent through an exit peer's session. An answer from the
// resolver proves that the exit passes this device's traffic to the internet and back.
//
//   1. a one-shot signal goes into `exit.probe_waiter`;
//   2. with `peers` locked, the probe is encrypted for the exit and sent straight to it
//      over UDP (its confirmed endpoint, else every candidate), never through a relay;
//   3. without any lock, wait up to 500 ms for the inbound path to see a packet from the
//      resolver and fire the signal; else the next attempt.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>

#include "wireguard/data_plane/state.h"

namespace vq::wg {

// 20-byte IPv4 header, 8-byte UDP header, 29-byte query for the A record of one fixed
// name of two labels (7 and 3 letters).
inline constexpr size_t kExitProbeLen = 57;
inline constexpr uint16_t kExitProbeSourcePort = 45001;
inline constexpr std::chrono::milliseconds kExitProbeWait{500};
using ExitProbe = std::array<uint8_t, kExitProbeLen>;

// `source` and `target` are IPv4 addresses in host byte order.
ExitProbe build_exit_probe(uint32_t source, uint32_t target);

// Waits for the answer of one attempt; true when it came. Tests hand in their own.
using ProbeWait = std::function<bool(std::future<void>&, std::chrono::milliseconds)>;

// True when the exit `vid` answered one of `attempts` probes; false at once when it is
// not in the peer table. Takes no lock while it waits.
bool probe_relay(DataPlaneState& st, uint32_t vid, uint32_t attempts, const ProbeWait& wait = {});

}  // namespace vq::wg
