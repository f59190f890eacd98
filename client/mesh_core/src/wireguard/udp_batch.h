#pragma once
// Moving WireGuard datagrams in runs: one system call for several equal-sized
// datagrams to one destination (UDP segmentation offload, UDP_SEGMENT) and for a run
// of datagrams from one source (receive coalescing, UDP_GRO). Where the kernel or the
// CORVANE_UDP_BATCH setting says no, the same calls move one datagram at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vq/common/error.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

struct RecvRun {
    vq::net::SockAddr source;
    size_t bytes = 0;         // total received
    size_t segment_size = 0;  // every datagram of the run has this size but the last
};

// One coalesced receive. Without a coalescing cmsg (a single datagram) the segment
// size is the datagram's size (1 for an empty one).
vq::Result<RecvRun> recv_gro(int fd, std::span<uint8_t> buffer);
// One segmented send of data[0..total) in datagrams of segment_size bytes.
vq::Result<size_t> send_gso(int fd, const vq::net::SockAddr& dest, std::span<const uint8_t> data,
                            size_t total, size_t segment_size);

namespace udp_batch {

// The CORVANE_UDP_BATCH setting, read at each call: false for "0", "no", "off" or
// "false" (blanks around and ASCII case ignored); true otherwise, also when unset.
bool enabled();
// The same reading of any such on/off setting.
bool setting_on(const char* name);

struct Offloads {
    bool gso = false;
    bool gro = false;
};
// Switches on what the socket accepts, unless the setting vetoes batching.
Offloads configure(int fd);

// One receive: a coalesced run when gro is on (falling back to a plain receive when
// the kernel refuses), else one datagram. The source is normalised (net64).
vq::Result<RecvRun> recv_coalesced(int fd, bool gso, bool gro, std::span<uint8_t> buffer);

// Sends buffer[0..total) as datagrams of segment_size bytes (the last may be shorter)
// to dest (translated with net64::wire): in one call when gso is on and there is more
// than one datagram, else one datagram per call. Returns the bytes sent.
vq::Result<size_t> send_segmented(int fd, bool gso, const vq::net::SockAddr& dest,
                                  std::span<const uint8_t> buffer, size_t total,
                                  size_t segment_size);

// One datagram of a send batch: `len` bytes at `off` of the batch's buffer, for `to`.
struct Datagram {
    size_t off = 0;
    size_t len = 0;
    vq::net::SockAddr to;
};

// Sends the datagrams in order, each run of equal-sized datagrams (the last of a run
// may be shorter) that lie back to back in `buffer` and go to one destination in one
// segmented send. Send errors are dropped, as for single datagrams.
void send_runs(int fd, bool gso, std::span<const uint8_t> buffer,
               std::span<const Datagram> datagrams);

}  // namespace udp_batch
}  // namespace vq::wg
