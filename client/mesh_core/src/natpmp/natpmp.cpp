#include "natpmp/natpmp.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vq::natpmp {

namespace {

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Closes the descriptor on every path out of the exchange.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::array<uint8_t, kRequestLen> build_request(uint8_t opcode, uint16_t internal_port,
                                               uint16_t suggested_external_port) {
    std::array<uint8_t, kRequestLen> r{};
    r[0] = 0;
    r[1] = opcode;
    put_u16(&r[4], internal_port);
    put_u16(&r[6], suggested_external_port);
    r[8] = static_cast<uint8_t>(kLifetimeSecs >> 24);
    r[9] = static_cast<uint8_t>(kLifetimeSecs >> 16);
    r[10] = static_cast<uint8_t>(kLifetimeSecs >> 8);
    r[11] = static_cast<uint8_t>(kLifetimeSecs);
    return r;
}

std::optional<uint16_t> parse_answer(std::span<const uint8_t> answer, uint8_t opcode) {
    if (answer.size() < kAnswerLen) return std::nullopt;
    if (answer[0] != 0) return std::nullopt;
    if (answer[1] != static_cast<uint8_t>(opcode + 128)) return std::nullopt;
    if (answer[2] != 0 || answer[3] != 0) return std::nullopt;
    return static_cast<uint16_t>((answer[10] << 8) | answer[11]);
}

std::optional<uint16_t> request_mapping(uint32_t gateway, uint16_t internal_port,
                                        uint16_t suggested_external_port, uint8_t opcode) {
    return request_mapping_at(vq::net::SockAddr::v4(gateway, kServerPort), internal_port,
                              suggested_external_port, opcode, kAnswerWait);
}

std::optional<uint16_t> request_mapping_at(const vq::net::SockAddr& server, uint16_t internal_port,
                                           uint16_t suggested_external_port, uint8_t opcode,
                                           std::chrono::milliseconds wait) {
    Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    auto any = vq::net::SockAddr::v4(0u, 0);
    if (::bind(s.fd, any.sa(), any.len()) != 0) return std::nullopt;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
    // Connected, so that only the gateway's datagrams are received.
    if (::connect(s.fd, server.sa(), server.len()) != 0) return std::nullopt;
    auto request = build_request(opcode, internal_port, suggested_external_port);
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::array<uint8_t, 64> buf{};
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    return parse_answer(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), opcode);
}

}  // namespace vq::natpmp
