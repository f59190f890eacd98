#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil.h"
#include "vq/common/files.h"
#include "vq/common/hex.h"
#include "vq/common/overlay.h"

using namespace vq;

TEST(Overlay, AddressesOfVid) {
    struct Case {
        uint32_t vid;
        const char* v4;
        const char* v6;
    } cases[] = {
        {300, "100.64.1.44", "fd2f:9c0a:71e4::12c"},
        {0, "100.64.0.0", "fd2f:9c0a:71e4::"},
        {0x00410203, "100.65.2.3", "fd2f:9c0a:71e4::41:203"},
        {0xFFFFFFFF, "100.127.255.255", "fd2f:9c0a:71e4::ffff:ffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlay_ipv4_text(c.vid), c.v4);
        EXPECT_EQ(overlay_ipv6_text(c.vid), c.v6);
        EXPECT_TRUE(in_overlay_v4(overlay_ipv4(c.vid)));
    }
}

TEST(Hex, RoundTripAndStrictness) {
    std::vector<uint8_t> b = {0x00, 0xAB, 0xff, 0x10};
    EXPECT_EQ(to_hex(b), "00abff10");
    EXPECT_EQ(*from_hex("00ABff10"), b);
    EXPECT_FALSE(from_hex("0"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_FALSE(key32_from_hex(std::string(62, 'a')));
    EXPECT_TRUE(key32_from_hex(std::string(64, 'a')));
}

TEST(Files, AtomicWriteModesAndReplace) {
    vq::test::TempDir dir;
    auto p = dir / "secret";
    ASSERT_TRUE(write_file_atomic(p, "one", 0600));
    ASSERT_TRUE(write_file_atomic(p, "two", 0600));
    EXPECT_EQ(*read_file(p), "two");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(read_file(dir / "missing").error().kind, ErrorKind::NotFound);
}
TEST(Overlay, Ipv4FromTextOrVid) {
    struct Case {
        std::string text;
        uint32_t vid;
        const char* want;
    } cases[] = {
        {"100.64.200.1", 5, "100.64.200.1"},
        {"0.0.0.0", 1, "100.64.0.1"},
        {"", (1u << 22) - 1, "100.127.255.255"},
        {"", 300, "100.64.1.44"},
        {"not an address", 0x00410203, "100.65.2.3"},
        {"1.2.3", 7, "100.64.0.7"},
        {" 10.0.0.1", 7, "100.64.0.7"},
        {"10.0.0.01", 7, "100.64.0.7"},
        {"192.168.1.1", 7, "192.168.1.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipv4_text(overlay_ipv4_or_derive(c.text, c.vid)), c.want) << c.text;
}
