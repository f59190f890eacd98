#pragma once
// Hard-NAT traversal threads. "burst-{vid}" runs on the easy side: it sprays the
// handshake initiation over many ports of the hard peer's public address, hoping to
// meet a mapping that peer's NAT opened towards us. "punch-{vid}" runs on the hard
// side: it opens many sockets and sends the initiation from each to the easy peer, so
// our NAT opens many mappings towards it, and keeps the socket on which the peer's
// answer authenticates.
//
// One burst and one searching punch at a time in the whole data plane: the gate sets
// the running flag before starting a thread, the thread clears it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wireguard/data_plane/state.h"
#include "wireguard/data_plane/wg_inbound.h"

namespace vq::wg {

inline constexpr uint32_t kBurstPorts = 256;
inline constexpr uint16_t kBurstWindow = 1024;
inline constexpr auto kBurstBudget = std::chrono::seconds(5);
inline constexpr uint32_t kBurstRate = 100;
inline constexpr size_t kPunchSockets = 256;
inline constexpr auto kPunchPace = std::chrono::milliseconds(10);
inline constexpr auto kPunchRespray = std::chrono::seconds(10);
inline constexpr auto kPunchPoll = std::chrono::milliseconds(20);

// How the hard-NAT gate starts a named thread; tests hand in their own.
using ThreadStarter =
    std::function<Result<void>(const std::string& name, std::function<void()> body)>;

// A burst sends from the tunnel's own socket; it clears `hard_nat.burst_running`.
struct BurstJob {
    std::shared_ptr<DataPlaneState> state;
    std::vector<uint8_t> payload;
    SockAddr target;
    uint32_t vid = 0;
    uint32_t attempt = 0;
};

// A punch hands what its sockets receive to `inbound`; it clears
// `hard_nat.punch_running` when its search is over.
struct PunchJob {
    std::shared_ptr<DataPlaneState> state;
    std::shared_ptr<WgInbound> inbound;
    std::vector<uint8_t> payload;
    SockAddr target;
    uint32_t vid = 0;
    uint32_t attempt = 0;
    Duration hold{};
    size_t max_sockets = kPunchSockets;
};

// The bodies, run on their own threads. Both clear the running flag.
void run_burst(const BurstJob& job);
void run_punch(const PunchJob& job);

// Whether the peer's session still holds this very socket as its punched one.
bool still_adopted(PeersGroup& peers, uint32_t vid, const SharedUdpSocket& socket);

// Start "burst-{vid}" / "punch-{vid}". The caller has set the running flag; a thread
// that cannot start releases it again, so traversal is not switched off for good.
Result<void> start_burst(const ThreadStarter& start, BurstJob job);
Result<void> start_punch(const ThreadStarter& start, PunchJob job);

}  // namespace vq::wg
