#pragma once
// Who owns the other end of a local TCP connection (IPv4 or IPv6): the kernel's socket table
// (NETLINK_SOCK_DIAG) names the uid that owns a socket.
#include <netinet/in.h>
#include <sys/types.h>

#include <string>

#include "vq/common/error.h"

namespace vq::net {

// The owner of the TCP socket bound at `peer` and connected to `local`. Fails when the
// socket is gone or no longer held by a process (an orphaned or time-wait socket
// carries no owner worth trusting).
Result<uid_t> tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer);
Result<uid_t> tcp_peer_uid(const sockaddr_in6& local, const sockaddr_in6& peer);

// The owner of the server end of our own connection from `local` to `server`, also
// before the server has accepted it (it then has the listener's owner).
Result<uid_t> tcp_server_uid(const sockaddr_in& local, const sockaddr_in& server);

// The owner of the socket listening at `bound` (the server a client just reached; its
// accepted sockets may not belong to a process yet).
Result<uid_t> tcp_listener_uid(const sockaddr_in& bound);

// Makes the kernel keep, for every connection the listener `fd` accepts from now on, the
// interface its packets arrived on (IP_PKTINFO / IPV6_RECVPKTINFO, inherited by the
// accepted sockets). False when the kernel refuses.
bool keep_ingress(int listener_fd);
// The name of the interface an accepted connection arrived on, when its listener kept
// it; empty otherwise. A connection from this machine to one of its own addresses names
// the interface that holds that address.
std::string tcp_ingress(int fd);

}  // namespace vq::net
