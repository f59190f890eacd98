// NAT-PMP against a responder on loopback that answers with scripted bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "natpmp/natpmp.h"

namespace vq::natpmp {
namespace {

using vq::net::SockAddr;
using Bytes = std::vector<uint8_t>;

// Receives one request and sends `reply` back, or nothing when it is empty.
class Responder {
  public:
    explicit Responder(Bytes reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto any = *SockAddr::parse("127.0.0.1:0");
        EXPECT_EQ(::bind(fd_, any.sa(), any.len()), 0);
        addr_ = *vq::net::local_address(fd_);
        thread_ = std::thread([this] {
            std::array<uint8_t, 256> buf{};
            SockAddr from;
            socklen_t len = SockAddr::capacity();
            ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.sa(), &len);
            if (n < 0) return;
            got_.assign(buf.begin(), buf.begin() + n);
            if (!reply_.empty()) ::sendto(fd_, reply_.data(), reply_.size(), 0, from.sa(), len);
        });
    }
    ~Responder() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    const SockAddr& addr() const { return addr_; }
    // The request, once the exchange is over.
    const Bytes& request() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return got_;
    }

  private:
    int fd_ = -1;
    SockAddr addr_;
    Bytes reply_;
    Bytes got_;
    std::thread thread_;
};

// version, opcode, result code, then epoch, internal and mapped port, lifetime.
Bytes answer(uint8_t opcode, uint16_t result, uint16_t mapped, size_t len = 16) {
    Bytes b = {0,    opcode, uint8_t(result >> 8), uint8_t(result), 0, 0, 0x12, 0x34,
               0x13, 0x88,   uint8_t(mapped >> 8), uint8_t(mapped), 0, 0, 0x1C, 0x20};
    b.resize(len);
    return b;
}

TEST(NatPmp, RequestBytes) {
    auto udp = build_request(kOpMapUdp, 51820, 51820);
    EXPECT_EQ(Bytes(udp.begin(), udp.end()),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0xCA, 0x6C, 0xCA, 0x6C, 0x00, 0x00, 0x1C, 0x20}));
    auto tcp = build_request(kOpMapTcp, 40123, 443);
    EXPECT_EQ(Bytes(tcp.begin(), tcp.end()),
              (Bytes{0x00, 0x02, 0x00, 0x00, 0x9C, 0xBB, 0x01, 0xBB, 0x00, 0x00, 0x1C, 0x20}));
}

TEST(NatPmp, AnswersAgainstALoopbackResponder) {
    struct Case {
        const char* name;
        uint8_t opcode;
        Bytes reply;  // empty: silence
        std::optional<uint16_t> want;
    } cases[] = {
        {"granted as asked", kOpMapUdp, answer(129, 0, 51820), 51820},
        {"another port granted", kOpMapUdp, answer(129, 0, 40001), 40001},
        {"longer answer", kOpMapUdp, answer(129, 0, 40002, 40), 40002},
        {"tcp form", kOpMapTcp, answer(130, 0, 443), 443},
        {"not authorized", kOpMapUdp, answer(129, 2, 51820), std::nullopt},
        {"other result code", kOpMapUdp, answer(129, 3, 51820), std::nullopt},
        {"12 bytes", kOpMapUdp, answer(129, 0, 51820, 12), std::nullopt},
        {"opcode of a tcp answer", kOpMapUdp, answer(130, 0, 51820), std::nullopt},
        {"request echoed", kOpMapUdp, answer(1, 0, 51820), std::nullopt},
        {"version 1", kOpMapUdp,
         [] {
             auto b = answer(129, 0, 51820);
             b[0] = 1;
             return b;
         }(),
         std::nullopt},
        {"silence", kOpMapUdp, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Responder r(c.reply);
        uint16_t suggested = c.opcode == kOpMapTcp ? 443 : 51820;
        auto got = request_mapping_at(r.addr(), 51820, suggested, c.opcode,
                                      std::chrono::milliseconds(300));
        EXPECT_EQ(got, c.want);
        auto sent = build_request(c.opcode, 51820, suggested);
        EXPECT_EQ(r.request(), Bytes(sent.begin(), sent.end()));
    }
}

TEST(NatPmp, NoServerGivesNothing) {
    // A closed port answers with an ICMP error, which ends the wait at once.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto any = *SockAddr::parse("127.0.0.1:0");
    ASSERT_EQ(::bind(fd, any.sa(), any.len()), 0);
    auto addr = *vq::net::local_address(fd);
    ::close(fd);
    EXPECT_EQ(request_mapping_at(addr, 51820, 51820, kOpMapUdp), std::nullopt);
}

}  // namespace
}  // namespace vq::natpmp
