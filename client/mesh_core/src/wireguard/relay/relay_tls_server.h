#pragma once
// The TLS relay server on TCP 443, which lets devices whose UDP is blocked reach this
// device's relay over what looks like HTTPS to a web server. What the data plane reads
// of a running server: the pin of its certificate and the address it listens on.
#include "vq/common/hex.h"
#include "vq/common/sockaddr.h"

namespace vq::wg {

class RelayTlsServer {
  public:
    RelayTlsServer(const Key32& pin, const vq::net::SockAddr& local_addr)
        : pin_(pin), local_addr_(local_addr) {}
    virtual ~RelayTlsServer() = default;
    RelayTlsServer(const RelayTlsServer&) = delete;
    RelayTlsServer& operator=(const RelayTlsServer&) = delete;

    // SHA-256 of the server's certificate (DER), the pin its clients check.
    const Key32& pin() const { return pin_; }
    const vq::net::SockAddr& local_addr() const { return local_addr_; }

  private:
    Key32 pin_;
    vq::net::SockAddr local_addr_;
};

}  // namespace vq::wg
