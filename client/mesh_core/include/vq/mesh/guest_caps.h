#pragma once
// What devices of other accounts (guests) may reach on this device: capability bits per
// guest address, sent by the application. The table is process-wide: it outlives every
// data plane, so a restarted tunnel keeps what the application last sent.
#include <cstdint>
#include <utility>
#include <vector>

namespace vq::wg::guest_filter {

// Capability bits; any other bit has no effect.
inline constexpr uint32_t kCapWebdav = 1u << 0;    // port 9800
inline constexpr uint32_t kCapExit = 1u << 1;      // packets bound for the internet
inline constexpr uint32_t kCapOverlay = 1u << 2;   // every packet within the overlay
inline constexpr uint32_t kCapRoomHost = 1u << 3;  // port 9820
inline constexpr uint32_t kCapRoom = 1u << 4;      // ports 9101, 9800 and 9820

// Replaces the whole table. Addresses are IPv4 in host byte order; a later entry for the
// same address replaces an earlier one. Never fails.
void set_guest_caps(std::vector<std::pair<uint32_t, uint32_t>> entries);

}  // namespace vq::wg::guest_filter
