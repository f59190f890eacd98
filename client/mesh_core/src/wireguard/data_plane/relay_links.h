#pragma once
// The data plane's side of relays as a client: installing and replacing the relay link
// (UDP or TCP:443), the frames that reach the packet path over a TCP:443 link, and the
// exit probe that proves an exit peer passes traffic to the internet.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "wireguard/data_plane/state.h"

namespace vq::wg {

// No link: false; a UDP relay: true; a TCP:443 link: its own connected flag.
bool relay_link_is_connected(RelayGroup& relay);

// Makes the UDP relay at `addr` the link, or clears the link without an address. True
// when the link changed: the link generation then goes up by one and, with an address,
// the keep-alive burst is raised to at least 3.
bool apply_relay_udp(RelayGroup& relay, const std::optional<SockAddr>& addr);

// Makes TCP:443 links; tests hand in their own.
using Tcp443Connector =
    std::function<Result<std::shared_ptr<RelayFrameSink>>(Tcp443LinkRequest request)>;

// Makes the TCP:443 relay host:port, pinned by `pin_text`, the link; success without a
// change when that link is in place already. The link's frames reach the packet path
// while it is the current link.
Result<void> apply_relay_tcp443(const std::shared_ptr<DataPlaneState>& st, const std::string& host,
                                uint16_t port, const std::string& pin_text,
                                const Tcp443Connector& connect = connect_tcp443_link);

// Raises `counter` to at least `floor` (an atomic maximum).
void raise_at_least(std::atomic<uint32_t>& counter, uint32_t floor);

// How the exit probe waits for its answer; tests hand in their own.
using ProbeWait = std::function<bool(std::future<void>& answer, std::chrono::milliseconds limit)>;
bool wait_for_answer(std::future<void>& answer, std::chrono::milliseconds limit);

inline constexpr std::chrono::milliseconds kProbeWait{500};

// Sends the exit probe through the exit peer `vid` (directly, never through a relay)
// up to `attempts` times, waiting 500 ms for the answer after each. True when answered.
// Takes `peers` and `exit`, one at a time; no lock is held while it waits.
bool probe_relay(DataPlaneState& st, uint32_t vid, uint32_t attempts,
                 const ProbeWait& wait = wait_for_answer);

}  // namespace vq::wg
