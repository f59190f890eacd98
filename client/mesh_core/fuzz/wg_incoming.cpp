// Arbitrary datagrams into handle_incoming of a session that has current keys.
// The first input byte picks the variant: bit 0 with a source address (cookie logic on),
// bit 1 aims a transport message at the live receiver index, bit 2 runs the timers,
// bit 3 has the peer encrypt the rest as a packet (so arbitrary plaintext gets through
// the tag check), bit 4 then flips one bit of that message.
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "wireguard/wg_session.h"

using namespace vq::wg;

namespace {
std::shared_ptr<vq::FakeClock> g_clock;
WgSession* g_ours = nullptr;
WgSession* g_theirs = nullptr;
uint32_t g_live_index = 0;
sockaddr_in g_src{};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Every rejected datagram writes a line; keep the fuzzer's own output readable
    // (libFuzzer still reports crashes and sanitizer findings on a saved descriptor).
    static std::vector<char*> args(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    args.push_back(quiet);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();

    noise::crypto_init();
    g_clock = std::make_shared<vq::FakeClock>();
    auto ka = noise::x25519_random_private();
    auto kb = noise::x25519_random_private();
    g_ours = new WgSession(ka, noise::x25519_public_from_private(kb), 1, g_clock);
    g_theirs = new WgSession(kb, noise::x25519_public_from_private(ka), 2, g_clock);
    auto init = g_ours->initiate_handshake();
    g_live_index = vq::load_le32(init.bytes.data() + noise::kInitSender);
    auto resp = g_theirs->handle_incoming(nullptr, init.bytes);
    auto keepalive = g_ours->handle_incoming(nullptr, resp.bytes);
    g_theirs->handle_incoming(nullptr, keepalive.bytes);
    g_src.sin_family = AF_INET;
    g_src.sin_addr.s_addr = htonl(0x0A000002);
    g_src.sin_port = htons(51820);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t mode = data[0];
    std::vector<uint8_t> datagram(data + 1, data + size);
    if (mode & 8) {
        auto sealed = g_theirs->encapsulate(datagram);
        if (sealed.kind != SessionOutput::Kind::ToNetwork) return 0;
        datagram = std::move(sealed.bytes);
        if ((mode & 16) && size > 1) {
            datagram[data[1] % datagram.size()] ^= static_cast<uint8_t>(1u << (data[1] & 7));
        }
    }
    if ((mode & 2) && datagram.size() >= 8) vq::store_le32(datagram.data() + 4, g_live_index);
    const sockaddr* src = (mode & 1) ? reinterpret_cast<const sockaddr*>(&g_src) : nullptr;
    auto out = g_ours->handle_incoming(src, datagram);
    if (out.kind == SessionOutput::Kind::ToNetwork && out.bytes.empty()) __builtin_trap();
    if (mode & 4) (void)g_ours->update_timers();
    return 0;
}
