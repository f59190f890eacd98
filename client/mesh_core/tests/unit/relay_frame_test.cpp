#include "wireguard/relay/relay_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace relay = vq::wg::relay;
using Bytes = std::vector<uint8_t>;

namespace {

std::array<uint8_t, 32> test_key(uint8_t start) {
    std::array<uint8_t, 32> k{};
    std::iota(k.begin(), k.end(), start);
    return k;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes as_bytes(const std::array<uint8_t, 32>& k) {
    return Bytes(k.begin(), k.end());
}

// A frame with an arbitrary length field and body, for stream tests.
Bytes raw_frame(uint8_t type, uint32_t len, size_t body_bytes, uint8_t fill) {
    Bytes f = {type, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    f.resize(5 + body_bytes, fill);
    return f;
}

TEST(RelayFrameWrite, EveryWriterByteForByte) {
    auto key = test_key(100);
    Bytes init(148, 0xAB);
    init[0] = 1;
    auto registration = [&] {
        auto f = relay::registration_frame(key);
        return Bytes(f.begin(), f.end());
    };
    auto into_scratch = [&](uint8_t type, const Bytes& payload) {
        std::array<uint8_t, 256> scratch{};
        size_t n = relay::write_frame(scratch, type, key, payload);
        return Bytes(scratch.begin(), scratch.begin() + n);
    };
    Bytes big(0x10203 - 32, 0);
    struct Case {
        const char* name;
        Bytes frame;
        Bytes header;  // the first five bytes
        Bytes payload;
    } cases[] = {
        {"send, empty payload: 37 bytes", relay::send_frame(key, {}), {0x84, 0, 0, 0, 0x20}, {}},
        {"send of an initiation: 185 bytes",
         relay::send_frame(key, init),
         {0x84, 0, 0, 0, 0xB4},
         init},
        {"receive differs only in type", relay::recv_frame(key, init), {0x85, 0, 0, 0, 0xB4}, init},
        {"registration", registration(), {0x81, 0, 0, 0, 0x20}, {}},
        {"length field big-endian", relay::send_frame(key, big), {0x84, 0, 1, 2, 3}, big},
        {"written into a scratch buffer",
         into_scratch(relay::kSend, {1, 2, 3}),
         {0x84, 0, 0, 0, 0x23},
         {1, 2, 3}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.frame, concat({c.header, as_bytes(key), c.payload})) << c.name;
}

TEST(RelayFrameParse, RoundTripOfWriters) {
    auto key = test_key(50);
    Bytes payload = {9, 8, 7, 6};
    for (uint8_t type : {uint8_t(relay::kSend), uint8_t(relay::kReceive)}) {
        Bytes f = type == relay::kSend ? relay::send_frame(key, payload)
                                       : relay::recv_frame(key, payload);
        auto v = relay::parse_frame(f);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, type);
        EXPECT_EQ(as_bytes(key), Bytes(v->key.begin(), v->key.end()));
        EXPECT_EQ(payload, Bytes(v->payload.begin(), v->payload.end()));
    }
    auto reg = relay::registration_frame(key);
    auto v = relay::parse_frame(reg);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, relay::kRegistration);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), v->key32().begin()));
    EXPECT_TRUE(v->payload.empty());
}

struct ParseCase {
    const char* name;
    Bytes datagram;
    bool accepted;
    size_t payload_len;
};

TEST(RelayFrameParse, DatagramEdges) {
    const ParseCase cases[] = {
        {"40 bytes, length 36", raw_frame(0x84, 36, 35, 0), false, 0},
        {"40 bytes, length 35 (send)", raw_frame(0x84, 35, 35, 0), true, 3},
        {"40 bytes, length 35 (receive)", raw_frame(0x85, 35, 35, 0), true, 3},
        {"40 bytes, length 34", raw_frame(0x85, 34, 35, 0), false, 0},
        {"send of 36 bytes, consistent length", raw_frame(0x84, 31, 31, 0), false, 0},
        {"send of 37 bytes", raw_frame(0x84, 32, 32, 0), true, 0},
        {"registration of 37 bytes", raw_frame(0x81, 32, 32, 0), true, 0},
        {"registration of 38 bytes", raw_frame(0x81, 33, 33, 0), false, 0},
        {"registration of 38 bytes, length 32", raw_frame(0x81, 32, 33, 0), false, 0},
        {"registration of 36 bytes", raw_frame(0x81, 31, 31, 0), false, 0},
        {"touch, one byte", {0x86}, true, 0},
        {"touch, inconsistent length", raw_frame(0x86, 999, 3, 0), true, 0},
        {"unknown relay type", raw_frame(0x82, 32, 32, 0), false, 0},
        {"header only", raw_frame(0x84, 0, 0, 0), false, 0},
        {"4 bytes", {0x84, 0, 0, 0}, false, 0},
        {"empty", {}, false, 0},
        {"WireGuard initiation", raw_frame(0x01, 32, 143, 0), false, 0},
        {"WireGuard data", raw_frame(0x04, 32, 32, 0), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = relay::parse_frame(c.datagram);
        ASSERT_EQ(v.has_value(), c.accepted);
        if (v && v->type != relay::kTouch) {
            EXPECT_EQ(v->key.size(), 32u);
            EXPECT_EQ(v->payload.size(), c.payload_len);
        }
    }
}

TEST(RelayFrameParse, WireGuardAndStunAreNotRelayFrames) {
    for (int b = 0; b < 0x80; ++b) EXPECT_FALSE(relay::is_relay_frame(uint8_t(b)));
    for (int b = 0x80; b < 0x100; ++b) EXPECT_TRUE(relay::is_relay_frame(uint8_t(b)));
}

struct Collector {
    std::vector<Bytes> frames;
    void operator()(std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); }
};

TEST(RelayFrameStream, LargestBodyAcceptedOneMoreIsOversized) {
    Bytes buf = raw_frame(0x84, 65536, 65536, 0x11);
    Collector c;
    EXPECT_FALSE(relay::drain_frames(buf, c));
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].size(), 65541u);
    EXPECT_TRUE(buf.empty());

    // The length field alone decides: no body bytes are needed to see the fault.
    Bytes bad = raw_frame(0x84, 65537, 0, 0);
    Collector none;
    EXPECT_TRUE(relay::drain_frames(bad, none));
    EXPECT_TRUE(none.frames.empty());
    EXPECT_EQ(bad.size(), 5u);
}

TEST(RelayFrameStream, FramesBeforeAnOversizedOneAreHandledAndRemoved) {
    Bytes good = relay::send_frame(test_key(3), Bytes{1, 2});
    Bytes bad = raw_frame(0x85, 0xFFFFFFFF, 4, 0);
    Bytes buf = concat({good, bad});
    Collector c;
    EXPECT_TRUE(relay::drain_frames(buf, c));
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0], good);
    EXPECT_EQ(buf, bad);
}

TEST(RelayFrameStream, TwoFramesInOneReadInOrder) {
    auto reg = relay::registration_frame(test_key(1));
    Bytes a(reg.begin(), reg.end());
    Bytes b = relay::send_frame(test_key(2), Bytes(148, 0x42));
    Bytes buf = concat({a, b});
    Collector c;
    EXPECT_FALSE(relay::drain_frames(buf, c));
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0], a);
    EXPECT_EQ(c.frames[1], b);
    EXPECT_TRUE(buf.empty());
}

// Every split point of a two-frame stream: each frame is handled exactly once, when its last
// byte has arrived, and whatever is left waits in the buffer.
TEST(RelayFrameStream, SplitAtEveryByte) {
    Bytes a = relay::send_frame(test_key(4), Bytes{5, 6, 7});
    Bytes b = raw_frame(0x90, 10, 10, 0x77);  // types are not looked at
    Bytes all = concat({a, b});
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes buf(all.begin(), all.begin() + cut);
        Collector c;
        EXPECT_FALSE(relay::drain_frames(buf, c));
        size_t expect_first = cut >= a.size() ? 1 : 0;
        size_t expect_both = cut == all.size() ? 1 : 0;
        ASSERT_EQ(c.frames.size(), expect_first + expect_both);
        buf.insert(buf.end(), all.begin() + cut, all.end());
        EXPECT_FALSE(relay::drain_frames(buf, c));
        ASSERT_EQ(c.frames.size(), 2u);
        EXPECT_EQ(c.frames[0], a);
        EXPECT_EQ(c.frames[1], b);
        EXPECT_TRUE(buf.empty());
    }
}

TEST(RelayFrameStream, FewerThanFiveBytesWait) {
    Bytes buf = {0x84, 0x00, 0x01, 0x00};  // would be oversized, but the field is incomplete
    Collector c;
    EXPECT_FALSE(relay::drain_frames(buf, c));
    EXPECT_EQ(buf.size(), 4u);
    EXPECT_TRUE(c.frames.empty());
}

TEST(RelayFrameStream, HandlerFailureKeepsStreamConsistent) {
    Bytes a = relay::send_frame(test_key(1), Bytes{1});
    Bytes b = relay::send_frame(test_key(2), Bytes{2});
    Bytes buf = concat({a, b});
    int calls = 0;
    EXPECT_THROW(relay::drain_frames(buf,
                                     [&](std::span<const uint8_t>) {
                                         ++calls;
                                         throw std::runtime_error("boom");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(buf, b);  // the frame handed over is gone, the next one waits
}

}  // namespace
