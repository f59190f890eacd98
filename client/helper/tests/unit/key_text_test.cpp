#include <gtest/gtest.h>

#include "key_text.h"

using namespace vq::helper;
using vq::helper::ipc::relay_allowlist_from_hex;
using vq::helper::ipc::wg_key_from_hex;

namespace {
std::string key_text(char c) {
    return std::string(64, c);
}
vq::Key32 key_of(uint8_t b) {
    vq::Key32 k;
    k.fill(b);
    return k;
}
}  // namespace

TEST(WgKeyFromHex, Table) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {key_text('a'), true},
        {key_text('A'), true},
        {"  " + key_text('1') + "\t\n", true},
        {"\u3000" + key_text('1') + "\u00a0\u2029", true},  // Unicode white space
        {"\u200b" + key_text('1'), false},                  // zero-width space is not white space
        {key_text('0'), false},                             // the all-zero key
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(31, 'a') + " " + std::string(32, 'a'), false},
        {"", false},
        {std::string(62, 'a') + "\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wg_key_from_hex(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(*wg_key_from_hex(" " + key_text('b') + " "), key_of(0xbb));
}

TEST(RelayAllowlistFromHex, SkipsInvalidAndMergesDevices) {
    auto list = relay_allowlist_from_hex(
        {key_text('1'), "bad", key_text('0'), " " + key_text('2')},
        {
            {key_text('a'), {key_text('3'), "x"}},
            {"not a key", {key_text('4')}},    // skipped with all its peer keys
            {key_text('A'), {key_text('5')}},  // same device in upper case: merged
            {key_text('b'), {}},
        });
    EXPECT_EQ(list.own, (std::set<vq::Key32>{key_of(0x11), key_of(0x22)}));
    ASSERT_EQ(list.grants.size(), 2u);
    EXPECT_EQ(list.grants.at(key_of(0xaa)), (std::set<vq::Key32>{key_of(0x33), key_of(0x55)}));
    EXPECT_TRUE(list.grants.at(key_of(0xbb)).empty());
}
