// Runs inside a private network namespace (the whole test process moved there).
#include <gtest/gtest.h>

#include "vq/common/overlay.h"
#include "vq/common/process.h"
#include "vq/mesh/overlay_adapter.h"

namespace vq::wg::platform {
namespace {

struct Opened {
    Result<OverlayAdapter> r;
    std::vector<std::string> log;
    std::vector<std::string> cmds;
};

Opened open(uint32_t vid, std::string_view text, bool fail_v6 = false, bool fail_v4 = false) {
    auto runner = std::make_shared<RecordingToolRunner>();
    runner->set_handler([=](const Command& c) -> Result<ProcessResult> {
        bool v6 = !c.args.empty() && c.args[0] == "-6";
        bool addr = c.args.size() > 1 && c.args[1] == "addr";
        if (fail_v6 && v6) return ProcessResult::failed(2, "RTNETLINK answers: Permission denied");
        if (fail_v4 && addr && !v6) return ProcessResult::failed(2, "Error: no v4");
        return ProcessResult::ok();
    });
    Opened o;
    o.r = open_overlay_utun(
        vid, text, [&](const std::string& l) { o.log.push_back(l); }, runner);
    o.cmds = runner->lines();
    return o;
}

TEST(OpenOverlayUtun, AddressesFromTextOrVid) {
    struct Case {
        uint32_t vid;
        const char* text;
        const char* v4;
        const char* v6;
    } cases[] = {
        {0x10203, "", "100.65.2.3", "fd2f:9c0a:71e4::1:203"},
        {0x400001, "0.0.0.0", "100.64.0.1", "fd2f:9c0a:71e4::40:1"},
        {0x400001, "garbage", "100.64.0.1", "fd2f:9c0a:71e4::40:1"},
        {300, "10.1.2.3", "10.1.2.3", "fd2f:9c0a:71e4::12c"},
    };
    for (const auto& c : cases) {
        auto o = open(c.vid, c.text);
        ASSERT_TRUE(o.r) << o.r.error().text;
        EXPECT_EQ(vq::ipv4_text(o.r->ipv4), c.v4);
        ASSERT_EQ(o.log.size(), 1u);
        EXPECT_EQ(o.log[0], "open_overlay_utun: " + o.r->tun->name() + " up at " + c.v4 + "/32, " +
                                c.v6 + "/128");
        bool saw_v6 = false;
        for (const auto& l : o.cmds)
            if (l.find(std::string(c.v6) + "/128") != std::string::npos) saw_v6 = true;
        EXPECT_TRUE(saw_v6);
    }
}

// What must be in place before the host answers for the overlay addresses (the source
// guard, which names the adapter) is done between the adapter's creation and its first
// address.
TEST(OpenOverlayUtun, TheAdapterIsNamedBeforeItHasAnAddress) {
    auto runner = std::make_shared<RecordingToolRunner>();
    runner->set_handler(
        [](const Command&) -> Result<ProcessResult> { return ProcessResult::ok(); });
    std::string named;
    std::optional<size_t> tools_before;
    auto r = open_overlay_utun(
        300, "", [](const std::string&) {}, runner,
        [&](const std::string& ifname) {
            named = ifname;
            tools_before = runner->lines().size();
        });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(named, r->tun->name());
    EXPECT_EQ(tools_before, 0u);
    EXPECT_FALSE(runner->lines().empty());
}

TEST(OpenOverlayUtun, Ipv6FailureOnlyLogs) {
    auto o = open(300, "", true);
    ASSERT_TRUE(o.r) << o.r.error().text;
    ASSERT_EQ(o.log.size(), 2u);
    EXPECT_EQ(o.log[0],
              "open_overlay_utun: set_ipv6_address failed (linux_tun: ip failed: RTNETLINK "
              "answers: Permission denied), continuing v4-only");
    EXPECT_EQ(o.r->ipv6, overlay_ipv6_bytes(300));
}

TEST(OpenOverlayUtun, Ipv4FailureReleasesTheAdapter) {
    auto o = open(300, "", false, true);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().text.rfind("set_ipv4_address failed: ", 0), 0u) << o.r.error().text;
    EXPECT_TRUE(o.log.empty());
}

}  // namespace
}  // namespace vq::wg::platform
