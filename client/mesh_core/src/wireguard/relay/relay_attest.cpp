#include "wireguard/relay/relay_attest.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "wireguard/relay/http_upgrade.h"
#include "wireguard/relay/relay_tcp443.h"
#include "wireguard/relay/relay_tls.h"

namespace vq::wg {

namespace {

Attestation outcome(Attestation::Kind kind, std::string text) {
    return Attestation{kind, std::move(text)};
}

}  // namespace

std::string Attestation::describe() const {
    switch (kind) {
        case Kind::Verified:
            return "verified (own cert_fp answered)";
        case Kind::Poisoned:
            return "POISONED — " + text;
        case Kind::Dead:
            return "DEAD — " + text;
        case Kind::Unproven:
            break;
    }
    return "unproven — " + text;
}

Attestation classify_after_connect(const Error& error) {
    const std::string& text = error.text;
    std::string low = text;
    std::transform(low.begin(), low.end(), low.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    for (const char* word : {"fingerprint", "certificate", "cert"})
        if (low.find(word) != std::string::npos)
            return outcome(
                Attestation::Kind::Poisoned,
                "another server owns this :443 — its certificate is not ours (" + text + ")");
    switch (error.kind) {
        case ErrorKind::ConnectionAborted:
        case ErrorKind::UnexpectedEof:
            return outcome(Attestation::Kind::Dead,
                           "connected but the peer closed on us (" + text + ")");
        case ErrorKind::WouldBlock:
        case ErrorKind::TimedOut:
            return outcome(Attestation::Kind::Dead,
                           "connected but the peer never completed TLS (" + text + ")");
        default:
            return outcome(Attestation::Kind::Poisoned,
                           "connected but the peer is not our listener (" + text + ")");
    }
}

Attestation attest_443(const vq::net::SockAddr& addr, const Key32& pin, AttestLimits limits) {
    auto fd = tls::connect_within(addr.sa(), addr.len(), limits.connect);
    if (!fd) {
        const Error& e = fd.error();
        if (e.kind == ErrorKind::ConnectionRefused || e.kind == ErrorKind::ConnectionReset)
            return outcome(Attestation::Kind::Dead,
                           "self-dial refused (" + e.text + ") — mapping points at nothing");
        return outcome(Attestation::Kind::Unproven, "self-dial did not connect (" + e.text +
                                                        ") — gateway likely does not hairpin");
    }
    tls::set_nodelay(fd->get());
    auto ctx = build_pinned_config(pin);
    if (!ctx) return outcome(Attestation::Kind::Unproven, "tls config: " + ctx.error().text);
    auto stream = tls::TlsStream::create(std::move(*fd), ctx->get(), tls::TlsStream::Role::Client);
    if (!stream) return outcome(Attestation::Kind::Unproven, "tls client: " + stream.error().text);
    if (SSL_set_tlsext_host_name((*stream)->ssl(), "localhost") != 1)
        return outcome(Attestation::Kind::Unproven, "invalid SNI");

    std::string request = http::upgrade_request("/vq-relay", "localhost");
    if (auto w = (*stream)->write_all(
            std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()), limits.io);
        !w)
        return classify_after_connect(w.error());
    auto answer = read_upgrade_response(**stream, limits.io);
    if (!answer) return classify_after_connect(answer.error());
    if (answer->upgraded) return outcome(Attestation::Kind::Verified, "");
    return outcome(
        Attestation::Kind::Dead,
        "answered with our cert but refused the relay upgrade (not a disguise listener)");
}

}  // namespace vq::wg
