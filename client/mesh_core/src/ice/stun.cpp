#include "ice/stun.h"

#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net64/net64.h"
#include "vq/common/bytes.h"
#include "vq/common/error.h"

namespace vq::ice {

namespace {

constexpr uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

// Splits "host:port" / "[v6]:port"; the host keeps no brackets.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = std::string(text.substr(1, close - 1));
        port = std::string(text.substr(close + 2));
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(text.substr(0, colon));
        port = std::string(text.substr(colon + 1));
    }
    if (host.empty() || port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

std::expected<SockAddr, GatherError> resolve_server(std::string_view server) {
    std::string host, port;
    if (!split_host_port(server, host, port))
        return std::unexpected(GatherError::io("invalid socket address"));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return std::unexpected(GatherError::io("failed to lookup address information: " + why));
    }
    std::optional<SockAddr> first, first_v4;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto a = SockAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
        if (!a) continue;
        if (!first) first = a;
        if (a->is_v4() && !first_v4) first_v4 = a;
    }
    ::freeaddrinfo(res);
    if (first_v4) return *first_v4;
    if (first) return *first;
    return std::unexpected(GatherError::io("stun_server resolved to no address"));
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view item = text.substr(start, comma - start);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) out.emplace_back(item);
        start = comma + 1;
    }
    return out;
}

}  // namespace

std::string StunError::debug_text() const {
    switch (kind) {
        case Kind::TooShort:
            return "TooShort";
        case Kind::NotAStunMessage:
            return "NotAStunMessage";
        case Kind::UnexpectedMessageType:
            return "UnexpectedMessageType(" + std::to_string(message_type) + ")";
        case Kind::NoMappedAddress:
            return "NoMappedAddress";
    }
    return "?";
}

std::string GatherError::display() const {
    switch (kind) {
        case Kind::Io:
            return "candidate_gatherer: io error: " + io_text;
        case Kind::Stun:
            return "candidate_gatherer: " + stun.debug_text();
        case Kind::Timeout:
            return "candidate_gatherer: no response from STUN server (timeout)";
    }
    return "candidate_gatherer: ?";
}

TransactionId new_transaction_id() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    TransactionId id;
    randombytes_buf(id.data(), id.size());
    return id;
}

std::array<uint8_t, kStunHeaderLen> build_binding_request(const TransactionId& id) {
    std::array<uint8_t, kStunHeaderLen> req{};
    req[0] = 0x00;
    req[1] = 0x01;
    // length 0
    std::memcpy(req.data() + 4, kCookieBytes, 4);
    std::memcpy(req.data() + 8, id.data(), id.size());
    return req;
}

std::optional<TransactionId> transaction_id_of(std::span<const uint8_t> d) {
    if (d.size() < kStunHeaderLen) return std::nullopt;
    TransactionId id;
    std::memcpy(id.data(), d.data() + 8, id.size());
    return id;
}

std::expected<SockAddr, StunError> parse_binding_response(std::span<const uint8_t> d) {
    using K = StunError::Kind;
    if (d.size() < kStunHeaderLen) return std::unexpected(StunError{K::TooShort});
    if (std::memcmp(d.data() + 4, kCookieBytes, 4) != 0)
        return std::unexpected(StunError{K::NotAStunMessage});
    uint16_t type = vq::load_be16(d.data());
    if (type != kBindingSuccess) return std::unexpected(StunError{K::UnexpectedMessageType, type});
    size_t msg_len = vq::load_be16(d.data() + 2);
    if (d.size() < kStunHeaderLen + msg_len) return std::unexpected(StunError{K::TooShort});
    if (msg_len < 4) return std::unexpected(StunError{K::NoMappedAddress});

    const size_t end = kStunHeaderLen + msg_len;
    size_t off = kStunHeaderLen;
    while (off + 4 <= end) {
        uint16_t atype = vq::load_be16(d.data() + off);
        size_t alen = vq::load_be16(d.data() + off + 2);
        size_t vstart = off + 4;
        if (vstart + alen > d.size()) return std::unexpected(StunError{K::TooShort});
        const uint8_t* v = d.data() + vstart;
        if (atype == kAttrXorMappedAddress) {
            if (alen < 4) return std::unexpected(StunError{K::TooShort});
            uint16_t port = static_cast<uint16_t>(vq::load_be16(v + 2) ^ 0x2112);
            uint8_t family = v[1];
            if (family == 0x01) {
                if (alen < 8) return std::unexpected(StunError{K::TooShort});
                in_addr a{};
                uint8_t raw[4];
                for (int i = 0; i < 4; ++i) raw[i] = v[4 + i] ^ kCookieBytes[i];
                std::memcpy(&a.s_addr, raw, 4);
                return SockAddr::v4(a, port);
            }
            if (family == 0x02) {
                if (alen < 20) return std::unexpected(StunError{K::TooShort});
                in6_addr a{};
                for (int i = 0; i < 16; ++i) {
                    uint8_t mask = i < 4 ? kCookieBytes[i] : d[8 + (i - 4)];
                    a.s6_addr[i] = v[4 + i] ^ mask;
                }
                return SockAddr::v6(a, port, 0, 0);
            }
            return std::unexpected(StunError{K::NoMappedAddress});
        }
        off = vstart + ((alen + 3) & ~size_t{3});
    }
    return std::unexpected(StunError{K::NoMappedAddress});
}

std::expected<SockAddr, GatherError> query_stun_server(int fd, std::string_view server,
                                                       std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto resolved = resolve_server(server);
    if (!resolved) return std::unexpected(resolved.error());
    const SockAddr server_addr = net64::normalize(*resolved);

    const TransactionId id = new_transaction_id();
    const auto req = build_binding_request(id);
    const SockAddr dest = net64::wire(server_addr);
    ssize_t n;
    do {
        n = ::sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, dest.sa(), dest.len());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(GatherError::io(error_from_errno(errno).text));

    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return std::unexpected(GatherError::timeout());
        auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if (remaining.count() <= 0) remaining = std::chrono::microseconds(1);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(remaining.count() / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(remaining.count() % 1'000'000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return std::unexpected(GatherError::io(error_from_errno(errno).text));

        // poll as well, so a non-blocking socket waits too.
        pollfd pfd{fd, POLLIN, 0};
        int ms = static_cast<int>((remaining.count() + 999) / 1000);
        int pr = ::poll(&pfd, 1, ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(GatherError::io(error_from_errno(errno).text));
        }
        if (pr == 0) continue;  // the loop's deadline check decides

        uint8_t buf[512] = {};
        SockAddr from;
        socklen_t flen = SockAddr::capacity();
        ssize_t r = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, from.sa(), &flen);
        if (r < 0) {
            int e = errno;
            // A spurious wake-up: the deadline check decides.
            if (e == EINTR || e == EAGAIN) continue;
            if (e == ECONNREFUSED || e == ECONNRESET || e == ETIMEDOUT)
                return std::unexpected(GatherError::timeout());
            return std::unexpected(GatherError::io(error_from_errno(e).text));
        }
        auto src = SockAddr::from_sockaddr(from.sa(), flen);
        if (!src || !(net64::normalize(*src) == server_addr)) continue;
        // A response belongs to this query only when it echoes the transaction id;
        // anything else from that address (an old answer, a spoof) is passed over.
        std::span<const uint8_t> datagram(buf,
                                          std::min<size_t>(static_cast<size_t>(r), sizeof buf));
        auto tid = transaction_id_of(datagram);
        if (!tid || *tid != id) continue;
        auto mapped = parse_binding_response(datagram);
        if (!mapped) return std::unexpected(GatherError::from_stun(mapped.error()));
        return *mapped;
    }
}

std::vector<std::string> default_stun_servers() {
    return {"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
}

std::vector<std::string> stun_servers() {
    const char* env = std::getenv("CORVANE_STUN_SERVERS");
    if (env && *env) {
        auto list = split_list(env);
        if (!list.empty()) return list;
    }
    return default_stun_servers();
}

}  // namespace vq::ice
