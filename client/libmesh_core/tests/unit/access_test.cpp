#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "access.h"
#include "vq/common/overlay.h"

using namespace vq::core;
using json = nlohmann::json;

namespace {

uint32_t v4(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return ntohl(a.s_addr);
}

AccessTables sample() {
    auto msg = json::parse(R"({
      "guest_addrs": ["100.64.0.20", "100.64.0.21"],
      "addr_accounts": [{"addr": "100.64.0.20", "account": 7}],
      "acl": [{"share": "/srv/Docs", "accounts": [7]}, {"share": "Music", "accounts": [9]}],
      "files": [{"account": 7, "paths": ["Photos\\2024/./a.jpg", "Photos/"]}],
      "rooms": [{"share": "room-share", "room": "R", "host": "h", "device": "d",
                 "accounts": [7], "parent": ""}]
    })");
    auto t = AccessTables::from_message(msg);
    EXPECT_TRUE(t) << (t ? "" : t.error().text);
    return t ? *t : AccessTables{};
}

}  // namespace

TEST(Access, MessageIsReadWhole) {
    AccessTables t = sample();
    EXPECT_EQ(t.guest_addrs.size(), 2u);
    EXPECT_EQ(t.addr_accounts.at(v4("100.64.0.20")), 7u);
    EXPECT_TRUE(t.files.at(7).contains("Photos/2024/a.jpg"));
    EXPECT_EQ(t.files.at(7).size(), 1u);  // "Photos/" names no file
    const char* bad[] = {
        R"({"guest_addrs": ["not an address"]})",
        R"({"guest_addrs": "100.64.0.1"})",
        R"({"addr_accounts": [{"addr": "100.64.0.1", "account": -1}]})",
        R"({"acl": [{"accounts": [1]}]})",
        R"({"acl": [{"share": "x", "accounts": ["1"]}]})",
        R"({"files": [{"account": 1, "paths": [3]}]})",
        R"([])",
    };
    for (const char* b : bad) EXPECT_FALSE(AccessTables::from_message(json::parse(b))) << b;
    EXPECT_TRUE(AccessTables::from_message(json::parse("{}")));
}

TEST(Access, CallersAndRights) {
    AccessTables t = sample();
    struct Case {
        const char* addr;
        CallerKind kind;
        std::optional<uint32_t> account;
    } cases[] = {
        {"100.64.0.20", CallerKind::Guest, 7},
        {"100.64.0.21", CallerKind::Guest, std::nullopt},  // guest without account
        {"100.64.0.30", CallerKind::OwnDevice, std::nullopt},
        {"10.0.0.1", CallerKind::Refused, std::nullopt},
        {"100.64.0.0", CallerKind::Refused, std::nullopt},  // the range's network address
    };
    for (const auto& c : cases) {
        Caller got = classify_overlay_v4(v4(c.addr), t);
        EXPECT_EQ(got.kind, c.kind) << c.addr;
        EXPECT_EQ(got.account, c.account) << c.addr;
    }
    // The IPv6 of vid 20 maps to 100.64.0.20.
    Caller g6 = classify_overlay_v6(vq::overlay_ipv6(20), t);
    EXPECT_EQ(g6.kind, CallerKind::Guest);
    EXPECT_EQ(g6.account, 7u);
    EXPECT_EQ(classify_overlay_v6(vq::overlay_ipv6(30), t).kind, CallerKind::OwnDevice);
    // Only the range overlay_ipv6 hands out carries a vid: the rest of the /48 is nobody.
    for (const char* text : {"fd00::1", "fd2f:9c0a:71e4:ffff::14", "fd2f:9c0a:71e4:0:1::1e"}) {
        in6_addr other{};
        inet_pton(AF_INET6, text, &other);
        EXPECT_EQ(classify_overlay_v6(other, t).kind, CallerKind::Refused) << text;
    }

    // "acl" names a share by path or by name; "rooms" by name.
    EXPECT_TRUE(guest_may_open_share(t, 7, "Docs", "/srv/Docs"));
    EXPECT_TRUE(guest_may_open_share(t, 9, "Music", "/srv/Music"));
    EXPECT_TRUE(guest_may_open_share(t, 7, "room-share", "/x/room-share"));
    EXPECT_FALSE(guest_may_open_share(t, 9, "Docs", "/srv/Docs"));
    EXPECT_FALSE(guest_may_open_share(t, 7, "Photos", "/srv/Photos"));
    EXPECT_TRUE(guest_may_read_file(t, 7, "Photos/2024/a.jpg"));
    EXPECT_FALSE(guest_may_read_file(t, 7, "Photos/2024/b.jpg"));
    EXPECT_FALSE(guest_may_read_file(t, 9, "Photos/2024/a.jpg"));
}

TEST(Access, StoreSwapsWholeTables) {
    AccessStore s;
    EXPECT_FALSE(s.received());
    auto before = s.current();
    s.replace(sample());
    EXPECT_TRUE(s.received());
    EXPECT_TRUE(before->guest_addrs.empty());  // a reader keeps the set it took
    EXPECT_EQ(s.current()->guest_addrs.size(), 2u);
}

TEST(Access, FolderLimitsAndTheirKeptPaths) {
    auto t = AccessTables::from_message(json::parse(R"({
      "limits": [{"share": "/srv/bob@x.test", "quota": 4294967296, "min_free": 10737418240,
                  "kept": [".corvane", "a\\b/./c/"]},
                 {"share": "Team"}]
    })"));
    ASSERT_TRUE(t) << t.error().text;
    const FolderLimit* bob = folder_limit(*t, "bob@x.test", "/srv/bob@x.test");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->quota, 4294967296);
    EXPECT_EQ(bob->min_free, 10737418240);
    EXPECT_EQ(bob->kept, (std::vector<std::string>{".corvane", "a/b/c"}));
    ASSERT_TRUE(folder_limit(*t, "Team", "/srv/Team"));
    EXPECT_EQ(folder_limit(*t, "Team", "/srv/Team")->quota, 0);
    EXPECT_FALSE(folder_limit(*t, "Docs", "/srv/Docs"));

    const struct {
        const char* rel;
        bool deep;
        bool touches;
    } cases[] = {
        {".corvane", false, true},
        {".corvane/chat/chat_threads/x.json", false, true},
        {".CorVane/chat", false, true},
        {".corvane2", false, false},
        {".corvan", true, false},
        {"mine/.corvane", true, false},
        {"a/b", false, false},
        {"a/b", true, true},  // a folder holding a kept one
        {"a", true, true},
        {"a/b/c/d", false, true},
        {"", true, true},  // the share itself
        {"", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(touches_kept(*bob, c.rel, c.deep), c.touches) << c.rel << " " << c.deep;

    const char* bad[] = {
        R"({"limits": {"share": "x"}})",
        R"({"limits": [{"quota": 1}]})",
        R"({"limits": [{"share": "x", "quota": -1}]})",
        R"({"limits": [{"share": "x", "min_free": "10"}]})",
        R"({"limits": [{"share": "x", "kept": ".corvane"}]})",
        R"({"limits": [{"share": "x", "kept": ["../up"]}]})",
        R"({"limits": [{"share": "x", "kept": ["a/../.."]}]})",
        R"({"limits": [{"share": "x", "kept": ["/"]}]})",
    };
    for (const char* b : bad) EXPECT_FALSE(AccessTables::from_message(json::parse(b))) << b;
}
