#pragma once
// The TCP 443 relay's certificate and how its clients trust it. Every server start makes
// a fresh self-signed certificate; trust comes from its pin alone, the SHA-256 of the
// whole certificate (DER), which the coordination server hands to the relay's clients.
// No authority, name or validity period is checked: a certificate is the relay's when
// its digest is the pin, and the handshake signature proves the server holds its key.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vq/common/error.h"
#include "vq/common/hex.h"
#include "wireguard/relay/tls_stream.h"

namespace vq::wg {

struct RelayCert {
    std::vector<uint8_t> cert_der;
    std::vector<uint8_t> key_der;  // PKCS#8; wiped once the server has loaded it
    Key32 pin{};                   // sha256(cert_der)

    RelayCert() = default;
    RelayCert(RelayCert&&) = default;
    RelayCert& operator=(RelayCert&&) = default;
    RelayCert(const RelayCert&) = default;
    RelayCert& operator=(const RelayCert&) = default;
    ~RelayCert();
    // Overwrites the key bytes and empties them.
    void wipe_key();
};

// A fresh P-256 key and a self-signed certificate for "localhost", valid from 1975 to
// 4096; the error reads "relay_tls: cert generation failed: {}".
Result<RelayCert> generate_relay_cert();

Key32 sha256(std::span<const uint8_t> data);
// 64 lower-case hex digits.
std::string pin_to_hex(const Key32& pin);

// Accepts a server certificate exactly when its digest is the pin. Immutable; shared by
// the client configurations and sessions that use it.
class PinnedServerVerifier {
  public:
    static std::shared_ptr<const PinnedServerVerifier> create(const Key32& pin);

    // The end-entity certificate as the server presented it; the mismatch error carries
    // kPinMismatchText.
    Result<void> verify_server_cert(std::span<const uint8_t> end_entity_der) const;
    // The signature algorithms the handshake may use: the library's defaults.
    const std::string& supported() const { return supported_; }
    std::string debug_text() const;
    // Installs the check on a client context, which keeps this verifier alive.
    static void install(std::shared_ptr<const PinnedServerVerifier> verifier, SSL_CTX* ctx);

    const Key32& pin() const { return pin_; }

  private:
    PinnedServerVerifier(const Key32& pin, std::string supported)
        : pin_(pin), supported_(std::move(supported)) {}
    Key32 pin_;
    std::string supported_;
};

// TLS 1.3 and 1.2 client, ALPN "http/1.1", no client certificate, the pin as the only
// check of the server. Errors are of kind Other with OpenSSL's message.
Result<tls::SslCtx> build_pinned_config(const Key32& pin);

// The server's context: TLS 1.3 and 1.2, the one certificate with its key, ALPN
// "http/1.1" only. Wipes the certificate's key bytes once loaded.
Result<tls::SslCtx> build_server_config(RelayCert& cert);

}  // namespace vq::wg
